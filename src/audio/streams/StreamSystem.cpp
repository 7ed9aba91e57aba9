// Placeholder until the decoding and encoder engine lands: every operation
// fails with "not available".
#include "StreamSystem.h"

#include "../LastError.h"
#include "../addon/PluginHost.h"

namespace audio {

StreamSystem::StreamSystem(PluginHost& plugins) : plugins_(plugins) {}
StreamSystem::~StreamSystem() { shutdown(); }

bool StreamSystem::start() { return true; }
void StreamSystem::shutdown() {}

HSTREAM StreamSystem::BASS_StreamCreateFile(bool, const void*, QWORD, QWORD, DWORD) { return fail<HSTREAM>(BASS_ERROR_NOTAVAIL, 0); }
bool StreamSystem::BASS_StreamFree(HSTREAM) { return fail(BASS_ERROR_HANDLE, false); }
bool StreamSystem::BASS_ChannelPlay(DWORD, bool) { return fail(BASS_ERROR_HANDLE, false); }
bool StreamSystem::BASS_ChannelStop(DWORD) { return fail(BASS_ERROR_HANDLE, false); }
DWORD StreamSystem::BASS_ChannelIsActive(DWORD) { return fail<DWORD>(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED); }
bool StreamSystem::BASS_ChannelSetAttribute(DWORD, DWORD, float) { return fail(BASS_ERROR_HANDLE, false); }
DWORD StreamSystem::BASS_ChannelGetData(DWORD, void*, DWORD) { return fail<DWORD>(BASS_ERROR_HANDLE, BASS_DATA_ERROR); }
HENCODE StreamSystem::BASS_Encode_Start(DWORD, const char*, DWORD) { return fail<HENCODE>(BASS_ERROR_NOTAVAIL, 0); }
bool StreamSystem::BASS_Encode_CastInit(HENCODE, const char*, const char*, const char*, const char*, const char*, const char*, const char*, const char*, DWORD, bool) { return fail(BASS_ERROR_HANDLE, false); }
bool StreamSystem::BASS_Encode_SetNotify(HENCODE, ENCODENOTIFYPROC, void*) { return fail(BASS_ERROR_HANDLE, false); }
DWORD StreamSystem::BASS_Encode_IsActive(DWORD) { return fail<DWORD>(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED); }
bool StreamSystem::BASS_Encode_SetChannel(HENCODE, DWORD) { return fail(BASS_ERROR_HANDLE, false); }
bool StreamSystem::BASS_Encode_CastSetTitle(HENCODE, const char*, const char*) { return fail(BASS_ERROR_HANDLE, false); }
std::optional<std::string> StreamSystem::BASS_Encode_CastGetStats(HENCODE, DWORD, const char*) { return fail<std::optional<std::string>>(BASS_ERROR_HANDLE, std::nullopt); }
bool StreamSystem::BASS_Encode_Stop(DWORD) { return fail(BASS_ERROR_HANDLE, false); }

}  // namespace audio
