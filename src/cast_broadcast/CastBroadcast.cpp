#include "CastBroadcast.h"

#include "app/MainWindow.h"

CastBroadcast::CastBroadcast(TForm1& form) : form_(form) {}

void CastBroadcast::StopCastBroadcast(bool) {}
