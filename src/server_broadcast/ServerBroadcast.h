// The server broadcast: the program as its own WMA streaming server, fed from
// play list 1.
#pragma once

#include <QObject>

#include "audio/AudioLibrary.h"

class TForm1;
class CastBroadcast;

class ServerBroadcast : public QObject {
    Q_OBJECT
public:
    ServerBroadcast(TForm1& form, CastBroadcast& cast);

    audio::HWMENCODE ServerEncoder = 0;
    audio::HSTREAM ServerStream = 0;
    int FeedTicks = 0;

    // Stops everything the start began and writes out the client log; safe
    // to call while stopped.
    void StopServerBroadcast();

    // Writes the client count into the first status bar panel.
    void UpdateServerClientCount();

private:
    TForm1& form_;
    CastBroadcast& cast_;
};
