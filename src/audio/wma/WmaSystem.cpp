/*
 * Keeps the live network encoders in a map from handle to shared WmaBroadcast, guarded by a single
 * mutex, and exposes them through the BASS_WMA_* calls. Each call looks up its encoder and holds a
 * shared_ptr copy, then works on it outside the lock, so a concurrent close cannot destroy an
 * encoder that is still in use. Every path sets the last error, either through fail() or by
 * setting BASS_OK.
 */
#include "WmaSystem.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "../Handles.h"
#include "../LastError.h"
#include "WmaBroadcast.h"

namespace audio {

namespace {

// Up to this many clients per encoder; each is one socket of this process.
constexpr DWORD kMostClients = 1000;

}  // namespace

struct WmaSystem::Impl {
    std::mutex mutex;
    std::map<HWMENCODE, std::shared_ptr<wma::WmaBroadcast>> encoders;

    std::shared_ptr<wma::WmaBroadcast> find(HWMENCODE handle)
    {
        // A copy of the shared_ptr is returned, so the caller's encoder stays alive after the lock
        // is released, even if EncodeClose removes it from the map.
        std::lock_guard lock(mutex);
        auto it = encoders.find(handle);
        return it == encoders.end() ? nullptr : it->second;
    }
};

WmaSystem::WmaSystem() : impl_(std::make_unique<Impl>()) {}
WmaSystem::~WmaSystem() { shutdown(); }

void WmaSystem::shutdown()
{
    std::map<HWMENCODE, std::shared_ptr<wma::WmaBroadcast>> all;
    {
        std::lock_guard lock(impl_->mutex);
        // The map is emptied under the lock, but the encoders are closed after the lock is
        // released, so any notice that runs during close() and calls back into this class can
        // still take the mutex.
        all.swap(impl_->encoders);
    }
    for (auto& [handle, encoder] : all) encoder->close();
}

std::optional<std::vector<DWORD>> WmaSystem::BASS_WMA_EncodeGetRates(DWORD freq, DWORD chans, DWORD)
{
    const auto& rates = wmaEncoderRates();
    // An empty list means the encoder could not be found or opened at any candidate rate.
    if (rates.empty()) return fail<std::optional<std::vector<DWORD>>>(BASS_ERROR_WMA_CODEC, std::nullopt);
    setLastError(BASS_OK);
    // Any other format is not an error: the call succeeds with no rates.
    if (freq != 44100 || chans != 2) return std::vector<DWORD>{};
    return rates;
}

HWMENCODE WmaSystem::BASS_WMA_EncodeOpenNetwork(DWORD freq, DWORD chans, DWORD flags, DWORD bitrate, DWORD port,
                                                DWORD clients)
{
    const auto& rates = wmaEncoderRates();
    // The bitrate must exactly match one of the rates that opened successfully when the rates were
    // probed.
    if (freq != 44100 || chans != 2 || std::find(rates.begin(), rates.end(), bitrate) == rates.end())
        return fail<HWMENCODE>(BASS_ERROR_WMA_CODEC, 0);
    if (port > 65535)
        return fail<HWMENCODE>(BASS_ERROR_ILLPARAM, "port " + std::to_string(port) + " out of range (0 to 65535)", 0);
    // Zero clients is rejected, because that would allow no listener at all.
    if (clients == 0 || clients > kMostClients)
        return fail<HWMENCODE>(BASS_ERROR_ILLPARAM,
                               std::to_string(clients) + " clients out of range (1 to " +
                                   std::to_string(kMostClients) + ")",
                               0);

    wma::BroadcastConfig config;
    config.handle = allocateHandle();
    config.bitrate = static_cast<int>(bitrate);
    config.port = static_cast<int>(port);
    config.maxClients = static_cast<int>(clients);
    config.scriptStream = (flags & BASS_WMA_ENCODE_SCRIPT) != 0;
    int error = BASS_ERROR_UNKNOWN;
    std::string detail;
    auto encoder = wma::WmaBroadcast::open(config, &error, &detail);
    // detail carries text that the error code alone does not give, such as which program holds the
    // port.
    if (!encoder) return fail<HWMENCODE>(error, std::move(detail), 0);
    {
        std::lock_guard lock(impl_->mutex);
        // The encoder is inserted only after open() succeeds, so find() never returns a broadcast
        // that failed to start.
        impl_->encoders.emplace(config.handle, std::move(encoder));
    }
    setLastError(BASS_OK);
    return config.handle;
}

bool WmaSystem::BASS_WMA_EncodeSetTag(HWMENCODE handle, const char* tag, const char* text, DWORD form)
{
    auto encoder = impl_->find(handle);
    if (!encoder) return fail(BASS_ERROR_HANDLE, false);
    int error = BASS_OK;
    if (!encoder->setTag(tag, text, form, &error)) return fail(error, false);
    setLastError(BASS_OK);
    return true;
}

bool WmaSystem::BASS_WMA_EncodeSetNotify(HWMENCODE handle, CLIENTCONNECTPROC proc, void* user)
{
    auto encoder = impl_->find(handle);
    if (!encoder) return fail(BASS_ERROR_HANDLE, false);
    encoder->setNotify(proc, user);
    setLastError(BASS_OK);
    return true;
}

DWORD WmaSystem::BASS_WMA_EncodeGetClients(HWMENCODE handle)
{
    auto encoder = impl_->find(handle);
    // 0 for an unknown handle (a stopped broadcast shows 0 clients).
    if (!encoder) return fail<DWORD>(BASS_ERROR_HANDLE, 0);
    setLastError(BASS_OK);
    return encoder->clients();
}

bool WmaSystem::BASS_WMA_EncodeWrite(HWMENCODE handle, const void* buffer, DWORD length)
{
    auto encoder = impl_->find(handle);
    if (!encoder) return fail(BASS_ERROR_HANDLE, false);
    int error = BASS_OK;
    if (!encoder->write(buffer, length, &error)) return fail(error, false);
    setLastError(BASS_OK);
    return true;
}

bool WmaSystem::BASS_WMA_EncodeClose(HWMENCODE handle)
{
    std::shared_ptr<wma::WmaBroadcast> encoder;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->encoders.find(handle);
        if (it == impl_->encoders.end()) return fail(BASS_ERROR_HANDLE, false);
        // The entry is removed under the lock, so a second EncodeClose for the same handle fails
        // with BASS_ERROR_HANDLE; close() then runs outside the lock.
        encoder = std::move(it->second);
        impl_->encoders.erase(it);
    }
    encoder->close();
    setLastError(BASS_OK);
    return true;
}

DWORD WmaSystem::BASS_WMA_EncodeGetPort(HWMENCODE handle)
{
    auto encoder = impl_->find(handle);
    // An unknown handle returns all ones here, not 0.
    if (!encoder) return fail<DWORD>(BASS_ERROR_HANDLE, DWORD(-1));
    setLastError(BASS_OK);
    return static_cast<DWORD>(encoder->port());
}

}  // namespace audio
