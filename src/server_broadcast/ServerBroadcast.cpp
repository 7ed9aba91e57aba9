#include "ServerBroadcast.h"

#include "app/MainWindow.h"
#include "app/StatusBar.h"

ServerBroadcast::ServerBroadcast(TForm1& form, CastBroadcast& cast) : form_(form), cast_(cast) {}

void ServerBroadcast::StopServerBroadcast() {}

void ServerBroadcast::UpdateServerClientCount()
{
    audio::DWORD count = ServerEncoder ? form_.audio().BASS_WMA_EncodeGetClients(ServerEncoder) : 0;
    form_.ui().StBar->setPanelText(0, QStringLiteral("Server Clients Number : %1").arg(count));
}
