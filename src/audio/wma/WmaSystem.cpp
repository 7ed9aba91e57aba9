// Placeholder until the WMA network server lands: only the rates are real.
#include "WmaSystem.h"

#include "../LastError.h"

namespace audio {

WmaSystem::WmaSystem() = default;
WmaSystem::~WmaSystem() { shutdown(); }
void WmaSystem::shutdown() {}

std::optional<std::vector<DWORD>> WmaSystem::BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD)
{
    const auto& rates = wmaEncoderRates();
    if (rates.empty()) return fail<std::optional<std::vector<DWORD>>>(BASS_ERROR_WMA_CODEC, std::nullopt);
    setLastError(BASS_OK);
    if (freq != 44100 || chans != 2) return std::vector<DWORD>{};
    return rates;
}

HWMENCODE WmaSystem::BASS_WMA_EncodeOpenNetwork(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) { return fail<HWMENCODE>(BASS_ERROR_NOTAVAIL, 0); }
bool WmaSystem::BASS_WMA_EncodeSetTag(HWMENCODE, const char*, const char*, DWORD) { return fail(BASS_ERROR_HANDLE, false); }
bool WmaSystem::BASS_WMA_EncodeSetNotify(HWMENCODE, CLIENTCONNECTPROC, void*) { return fail(BASS_ERROR_HANDLE, false); }
DWORD WmaSystem::BASS_WMA_EncodeGetClients(HWMENCODE) { return fail<DWORD>(BASS_ERROR_HANDLE, 0); }
bool WmaSystem::BASS_WMA_EncodeWrite(HWMENCODE, const void*, DWORD) { return fail(BASS_ERROR_HANDLE, false); }
bool WmaSystem::BASS_WMA_EncodeClose(HWMENCODE) { return fail(BASS_ERROR_HANDLE, false); }

}  // namespace audio
