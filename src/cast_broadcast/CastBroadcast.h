// The cast broadcast: the program as a source client of a SHOUTcast/Icecast
// server, fed from play list 2 through an external LAME encoder.
#pragma once

#include <QObject>
#include <array>
#include <cstdint>

#include "audio/AudioLibrary.h"

class TForm1;

class CastBroadcast : public QObject {
    Q_OBJECT
public:
    explicit CastBroadcast(TForm1& form);

    audio::HENCODE CastEncoder = 0;
    std::array<audio::HSTREAM, 2> CastStreams{0, 0};
    std::uint8_t CastSlot = 0;
    int CastTicks = 0;

    // Stops everything the start began; with saveListenerLog the listener log
    // is appended to ClientsSHC.txt and emptied. Safe to call while stopped.
    void StopCastBroadcast(bool saveListenerLog);
    // Starts the cast at the selected entry of play list 2.
    void StartCastBroadcast();
    // Whether the cast's encoder (LAME and its connection) is active.
    bool isEncoderActive();

private:
    TForm1& form_;
};
