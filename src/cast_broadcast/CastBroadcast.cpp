#include "CastBroadcast.h"

#include "app/MainWindow.h"

CastBroadcast::CastBroadcast(TForm1& form) : form_(form) {}

void CastBroadcast::StopCastBroadcast(bool) {}

void CastBroadcast::StartCastBroadcast() {}

bool CastBroadcast::isEncoderActive() { return form_.audio().BASS_Encode_IsActive(CastEncoder) != 0; }
