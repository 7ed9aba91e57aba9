/*
 * Keeps the registry of decoded streams and of the external encoders set on them, and carries
 * samples from streams to encoders on two paths: a clock thread paces playing streams in real
 * time, and BASS_ChannelGetData serves decode-only streams on the caller's thread. mutex_ guards
 * running_, both handle maps and each encoder's channel, and is held while samples are routed.
 * Each StreamState has its own mutex for its decoder and play state; where both locks are held,
 * mutex_ is taken first. Encoder notices are queued by postNotice and delivered one at a time by a
 * notice thread, which calls the procedure with no lock held. start() must run before streams or
 * encoders can be created, and shutdown() stops the clock, then the encoders, then the notice
 * thread.
 */
#include "StreamSystem.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "../Handles.h"
#include "../LastError.h"
#include "../addon/PluginHost.h"
#include "../cast/CastAddress.h"
#include "../cast/CastConnection.h"
#include "../decode/Decoder.h"
#include "../encode/ExternalEncoder.h"
#include "Gain.h"
#include "ThreadSignals.h"

namespace audio {

using Clock = std::chrono::steady_clock;

// One stream: its decoder, what it has decoded ahead, and its playback state.
struct StreamState {
    DWORD handle = 0;
    bool decodeOnly = false;
    SourceSpec source;  // kept to start the data again (BASS_ChannelPlay restart)

    std::mutex m;  // everything below
    std::unique_ptr<Decoder> decoder;
    std::vector<std::int16_t> ahead;  // decoded, not yet delivered
    // An index in samples, not frames, of the next value read() hands out from ahead.
    std::size_t aheadPos = 0;
    bool eof = false;           // the decoder has nothing more
    std::uint64_t position = 0;  // frames delivered since the start of the data

    // Atomic because the clock thread and its wait predicate read it under mutex_ alone, without
    // m.
    std::atomic<bool> playing{false};
    bool ended = false;         // played to its end
    // The clock thread compares this count so that an end found during one play never marks a play
    // started after it as ended.
    std::uint64_t plays = 0;    // counts BASS_ChannelPlay starts
    Clock::time_point origin;   // when frame 0 of this play was due
    std::uint64_t played = 0;   // frames delivered since origin
    float volume = 1.0f;
    float gain = 1.0f;  // setStreamGain: on every sample delivered

    // Up to 'frames' frames; fewer only at the end of the data.
    std::size_t read(std::int16_t* out, std::size_t frames)
    {
        std::size_t done = 0;
        if (aheadPos < ahead.size()) {
            // Only whole frames are copied: the samples left from aheadPos, divided by
            // kOutputChannels and rounded down, cap the count.
            std::size_t n = std::min(frames, (ahead.size() - aheadPos) / kOutputChannels);
            std::memcpy(out, ahead.data() + aheadPos, n * kFrameBytes);
            aheadPos += n * kOutputChannels;
            done = n;
            // Once used up, the buffer is emptied so that hasMore's next look-ahead starts at
            // index 0.
            if (aheadPos == ahead.size()) {
                ahead.clear();
                aheadPos = 0;
            }
        }
        // The decoder is asked only after the look-ahead is exhausted, which keeps samples in
        // order.
        if (done < frames && !eof) {
            std::size_t got = decoder->read(out + done * kOutputChannels, frames - done);
            // Any short read is taken as the end of the data; the decoder is not asked again.
            if (got < frames - done) eof = true;
            done += got;
        }
        // Counts frames delivered, whether they came from the look-ahead or straight from the
        // decoder.
        position += done;
        // Gain is applied on delivery, so frames decoded ahead before a setStreamGain call still
        // get the gain in force when they leave.
        if (gain != 1.0f) applyGain(out, done * kOutputChannels, gain);
        return done;
    }

    // Whether any data is left (decodes a little ahead to find out).
    bool hasMore()
    {
        // Undelivered look-ahead means data is left without touching the decoder, so the refill
        // below never overwrites it.
        if (aheadPos < ahead.size()) return true;
        if (eof) return false;
        // Up to 4096 frames are decoded into ahead; read() serves them before the decoder.
        const std::size_t want = 4096;
        ahead.resize(want * kOutputChannels);
        aheadPos = 0;
        std::size_t got = decoder->read(ahead.data(), want);
        // Trimmed to what was decoded: with 1000 frames back, ahead holds 1000 frames and eof is
        // set.
        ahead.resize(got * kOutputChannels);
        if (got < want) eof = true;
        return got > 0;
    }
};

// One encoder as the registry sees it. Fields other than 'encoder' are
// guarded by StreamSystem::mutex_.
struct EncoderState {
    DWORD handle = 0;
    // The channel whose samples this encoder takes; BASS_Encode_SetChannel changes it under
    // mutex_.
    DWORD channel = 0;
    std::unique_ptr<ExternalEncoder> encoder;
    ENCODENOTIFYPROC proc = nullptr;
    void* user = nullptr;
    // Set by the notice thread once a death notice reached a procedure, so that
    // BASS_Encode_SetNotify repeats a death notice only when none was delivered.
    bool deathDelivered = false;
    // When the channel ran out of data (for the catch-up in ChannelPlay).
    std::optional<Clock::time_point> idleSince;
};

namespace {
constexpr std::uint64_t kRate = kOutputRate;

// Frame counts become clock time through seconds in double: at 44100 frames a second, 4410 frames
// is 100 ms.
Clock::duration framesToDuration(std::uint64_t frames)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(frames) / kRate));
}
}  // namespace

StreamSystem::StreamSystem(PluginHost& plugins) : plugins_(plugins) {}
StreamSystem::~StreamSystem() { shutdown(); }

bool StreamSystem::start()
{
    // Serialises start and shutdown, so threads are never created while another caller joins them.
    std::lock_guard startLock(startMutex_);
    {
        std::lock_guard lock(mutex_);
        // A second start leaves the running threads as they are.
        if (running_) return true;
        running_ = true;
    }
    {
        std::lock_guard lock(noticeMutex_);
        noticesRunning_ = true;
        // Notices left from an earlier run are dropped.
        notices_.clear();
    }
    noticeThread_ = std::thread([this] { noticeLoop(); });
    // Recorded so that shutdown and waitForNotice can tell a call made from inside a notice
    // procedure.
    noticeThreadId_ = noticeThread_.get_id();
    clock_ = std::thread([this] { clockLoop(); });
    return true;
}

void StreamSystem::shutdown()
{
    std::lock_guard startLock(startMutex_);
    std::vector<std::shared_ptr<EncoderState>> encoders;
    std::vector<std::shared_ptr<StreamState>> streams;
    {
        std::lock_guard lock(mutex_);
        // A second shutdown, or the destructor after one, does nothing.
        if (!running_) return;
        running_ = false;
        for (auto& [h, e] : encoders_) encoders.push_back(e);
        for (auto& [h, s] : streams_) streams.push_back(s);
        // Emptied under the lock so that no later lookup finds them; the copies above keep the
        // objects alive until they are stopped.
        encoders_.clear();
        streams_.clear();
    }
    clockCv_.notify_all();
    // The clock thread leaves its loop once it sees running_ false; after the join, nothing feeds
    // the encoders any more.
    if (clock_.joinable()) clock_.join();
    // Stopped before the notice thread ends, and each stop promises no notice after it.
    for (auto& e : encoders) e->encoder->stop();
    {
        std::lock_guard lock(noticeMutex_);
        noticesRunning_ = false;
        notices_.clear();
    }
    noticeCv_.notify_all();
    if (noticeThread_.joinable()) {
        if (std::this_thread::get_id() == noticeThreadId_)
            noticeThread_.detach();  // BASS_Free from inside a notice: it ends when the notice returns
        else
            noticeThread_.join();
    }
    // Streams still held elsewhere read as stopped from now on.
    for (auto& s : streams) s->playing = false;
}

std::shared_ptr<StreamState> StreamSystem::findStream(DWORD handle)
{
    std::lock_guard lock(mutex_);
    auto it = streams_.find(handle);
    // A shared pointer is returned so that the caller may go on using the stream after the lock is
    // released, even if it is freed meanwhile.
    return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<EncoderState> StreamSystem::findEncoder(DWORD handle)
{
    std::lock_guard lock(mutex_);
    auto it = encoders_.find(handle);
    return it == encoders_.end() ? nullptr : it->second;
}

// ------------------------------------------------------------------ streams

HSTREAM StreamSystem::BASS_StreamCreateFile(bool mem, const void* file, QWORD offset, QWORD length, DWORD flags)
{
    {
        std::lock_guard lock(mutex_);
        // Checked first so that no decoder is opened while the system is not running.
        if (!running_) return fail<HSTREAM>(BASS_ERROR_INIT, 0);
    }
    SourceSpec source;
    if (mem) {
        // Memory data needs a non-zero length; a file needs a path.
        if (!file || length == 0) return fail<HSTREAM>(BASS_ERROR_ILLPARAM, 0);
        source.fromMemory = true;
        source.data = static_cast<const std::uint8_t*>(file);
    } else {
        if (!file) return fail<HSTREAM>(BASS_ERROR_FILEOPEN, 0);
        source.path = static_cast<const char*>(file);
    }
    source.offset = offset;
    source.length = length;

    int error = 0;
    auto decoder = openDecoder(source, plugins_, error);
    // The decoder's own error is passed on; when it gives none, the format is reported as unknown.
    if (!decoder) return fail<HSTREAM>(error ? error : BASS_ERROR_FILEFORM, 0);

    auto s = std::make_shared<StreamState>();
    s->decodeOnly = flags & BASS_STREAM_DECODE;
    s->source = source;
    s->decoder = std::move(decoder);
    s->handle = allocateHandle();
    {
        std::lock_guard lock(mutex_);
        // Checked again because shutdown may have run while the decoder opened; the new stream is
        // then discarded.
        if (!running_) return fail<HSTREAM>(BASS_ERROR_INIT, 0);
        streams_[s->handle] = s;
    }
    setLastError(BASS_OK);
    return s->handle;
}

bool StreamSystem::BASS_StreamFree(HSTREAM handle)
{
    std::shared_ptr<StreamState> s;
    std::vector<std::shared_ptr<EncoderState>> onIt;
    {
        std::lock_guard lock(mutex_);
        auto it = streams_.find(handle);
        if (it == streams_.end()) return fail(BASS_ERROR_HANDLE, false);
        s = it->second;
        // Removed from the map first; a clock pass that already holds the stream skips it once
        // playing is false.
        streams_.erase(it);
        for (auto& [h, e] : encoders_)
            if (e->channel == handle) onIt.push_back(e);
    }
    s->playing = false;
    // Encoders go with the channel they are set on.
    for (auto& e : onIt) stopEncoder(e);
    setLastError(BASS_OK);
    return true;
}

bool StreamSystem::BASS_ChannelPlay(DWORD handle, bool restart)
{
    auto s = findStream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, false);
    // Decode-only streams are pulled through BASS_ChannelGetData and never paced by the clock.
    if (s->decodeOnly) return fail(BASS_ERROR_DECODE, false);

    const auto now = Clock::now();
    {
        std::lock_guard lock(s->m);
        // Playing without a restart keeps the current origin and count of played frames.
        if (s->playing && !restart) {
            setLastError(BASS_OK);
            return true;
        }
        // A position of 0 means nothing was delivered, so the current decoder is still at the
        // start and is kept.
        if ((restart || s->ended) && s->position > 0) {
            // From the beginning: the data is opened anew.
            int error = 0;
            auto d = openDecoder(s->source, plugins_, error);
            // On failure the stream keeps its old decoder and state.
            if (!d) return fail(error ? error : BASS_ERROR_FILEOPEN, false);
            s->decoder = std::move(d);
            s->ahead.clear();
            s->aheadPos = 0;
            s->eof = false;
            s->position = 0;
        }
        s->ended = false;
        // The frame count is restarted so that the clock computes the frames due from this play's
        // origin.
        s->played = 0;
        s->origin = now;
        ++s->plays;
    }
    {
        // mutex_ is taken only after m is released, then m is taken again inside it, which keeps
        // mutex_ first.
        std::lock_guard lock(mutex_);
        // An encoder whose last channel ran dry a moment ago has lost that
        // much real time; the new channel makes it up at once (at most
        // kMaxCatchUp), so that the outgoing stream keeps pace with the clock
        // and listeners' buffers do not drain at each change of track.
        Clock::time_point origin = now;
        for (auto& [h, e] : encoders_) {
            if (e->channel != handle || !e->idleSince) continue;
            // An encoder idle for 300 ms, within kMaxCatchUp, moves the origin 300 ms back, so the
            // first clock pass finds about 300 ms of frames due and feeds them at once. A longer
            // gap gets no catch-up.
            if (now - *e->idleSince <= kMaxCatchUp) origin = std::min(origin, *e->idleSince);
            // Cleared either way, so a gap is made up by one play at most.
            e->idleSince.reset();
        }
        {
            std::lock_guard slock(s->m);
            s->origin = origin;
            // Set under mutex_ as well, so the clock's wait predicate, which runs under mutex_,
            // sees it when woken below.
            s->playing = true;
        }
        clockCv_.notify_all();
    }
    setLastError(BASS_OK);
    return true;
}

bool StreamSystem::BASS_ChannelStop(DWORD handle)
{
    auto s = findStream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, false);
    std::lock_guard lock(s->m);
    // The position is kept, so a later play without restart continues from here.
    s->playing = false;
    setLastError(BASS_OK);
    return true;
}

DWORD StreamSystem::BASS_ChannelIsActive(DWORD handle)
{
    auto s = findStream(handle);
    if (!s) return fail<DWORD>(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
    std::lock_guard lock(s->m);
    setLastError(BASS_OK);
    // A decode-only stream counts as active while data is left; finding out may decode up to 4096
    // frames ahead.
    if (s->decodeOnly) return s->hasMore() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
    return s->playing ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED;
}

bool StreamSystem::BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value)
{
    auto s = findStream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, false);
    // Volume is the only attribute accepted.
    if (attrib != BASS_ATTRIB_VOL) return fail(BASS_ERROR_ILLTYPE, false);
    if (!std::isfinite(value)) return fail(BASS_ERROR_ILLPARAM, false);
    std::lock_guard lock(s->m);
    // Kept for the record: nothing is heard here, and encoders always take
    // the samples at full level.
    s->volume = std::max(0.0f, value);
    setLastError(BASS_OK);
    return true;
}

bool StreamSystem::setStreamGain(HSTREAM handle, float gain)
{
    auto s = findStream(handle);
    if (!s) return fail(BASS_ERROR_HANDLE, false);
    // Accepted from 0 to 1000; applyGain holds any gain above 1 at full scale.
    if (!std::isfinite(gain) || gain < 0.0f || gain > 1000.0f) return fail(BASS_ERROR_ILLPARAM, false);
    std::lock_guard lock(s->m);
    s->gain = gain;
    setLastError(BASS_OK);
    return true;
}

DWORD StreamSystem::BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length)
{
    auto s = findStream(handle);
    if (!s) return fail<DWORD>(BASS_ERROR_HANDLE, BASS_DATA_ERROR);
    if (!s->decodeOnly) return fail<DWORD>(BASS_ERROR_NOTAVAIL, BASS_DATA_ERROR);
    // The high bits select FFT and level data, which this engine has not.
    if (length & 0xF0000000u) return fail<DWORD>(BASS_ERROR_NOTAVAIL, BASS_DATA_ERROR);
    if (!buffer && length) return fail<DWORD>(BASS_ERROR_ILLPARAM, BASS_DATA_ERROR);
    // Whole sample frames only: a request of 28002 bytes gets 28000.
    const std::size_t frames = length / kFrameBytes;
    std::size_t got = 0;
    {
        std::lock_guard lock(s->m);
        // Checked before the zero-frame case, so a request shorter than one frame at the end still
        // reports the end.
        if (!s->hasMore()) return fail<DWORD>(BASS_ERROR_ENDED, BASS_DATA_ERROR);
        if (frames == 0) {
            setLastError(BASS_OK);
            return 0;
        }
        // The read applies the stream's gain to the caller's buffer.
        got = s->read(static_cast<std::int16_t*>(buffer), frames);
    }
    // Routed after m is released, so encoders get exactly the samples the caller gets, gain
    // included.
    route(handle, static_cast<const std::int16_t*>(buffer), got);
    setLastError(BASS_OK);
    // The byte count covers whole frames only.
    return DWORD(got * kFrameBytes);
}

void StreamSystem::route(DWORD channel, const std::int16_t* samples, std::size_t frames)
{
    if (frames == 0) return;
    std::lock_guard lock(mutex_);
    for (auto& [h, e] : encoders_) {
        if (e->channel != channel) continue;
        // A fetch clears idleSince, so a later BASS_ChannelPlay makes up no gap for this encoder.
        e->idleSince.reset();
        // Not direct: the caller's thread is not known to block SIGPIPE.
        e->encoder->feed(samples, frames);
    }
}

// ------------------------------------------------------------------ clock

void StreamSystem::clockLoop()
{
    prepareEngineThread("orvane-clock");
    std::vector<std::int16_t> buf;
    std::vector<std::shared_ptr<StreamState>> playing;
    auto next = Clock::now();
    // Held while the maps are scanned and while the thread waits; released for the reading and
    // feeding.
    std::unique_lock lock(mutex_);
    auto anyPlaying = [&] {
        for (auto& [h, s] : streams_)
            if (s->playing) return true;
        return false;
    };
    while (running_) {
        playing.clear();
        for (auto& [h, s] : streams_)
            if (s->playing) playing.push_back(s);
        if (playing.empty()) {
            // Sleeps with no timeout until a stream plays or shutdown begins.
            clockCv_.wait(lock, [&] { return !running_ || anyPlaying(); });
            // Restarted from now so that the idle time is not counted as periods missed.
            next = Clock::now();
            continue;
        }
        // Decoding runs without mutex_, so registry calls are not held up by it.
        lock.unlock();
        // One instant for every stream in this pass.
        const auto now = Clock::now();
        for (auto& s : playing) {
            std::size_t got = 0;
            bool ended = false;
            Clock::time_point endTime;
            std::uint64_t play = 0;
            {
                std::lock_guard slock(s->m);
                if (!s->playing) continue;
                // Skips a play that started after this pass took its time: BASS_ChannelPlay set an
                // origin later than now.
                if (now < s->origin) continue;
                auto elapsed = std::chrono::duration<double>(now - s->origin).count();
                // Frames owed since the origin: 0.25 s elapsed at 44100 is 11025; with 8820
                // already played, 2205 are due.
                auto dueTotal = static_cast<std::uint64_t>(elapsed * kRate);
                if (dueTotal <= s->played) continue;
                std::uint64_t due = dueTotal - s->played;
                // More than two seconds behind: only a tenth of a second is played, and the origin
                // is moved so that played plus due ends exactly now.
                if (due > 2 * kRate) {
                    // The clock was held up (a suspended machine): the lost
                    // time is skipped, not played out in a burst.
                    due = kRate / 10;
                    s->origin = now - framesToDuration(s->played + due);
                }
                buf.resize(std::size_t(due) * kOutputChannels);
                got = s->read(buf.data(), std::size_t(due));
                s->played += got;
                play = s->plays;
                // A short read means the data ended; endTime is when the last delivered frame
                // finishes, not when this pass ran.
                if (got < due) {
                    ended = true;
                    endTime = s->origin + framesToDuration(s->played);
                }
            }
            {
                std::lock_guard rlock(mutex_);
                for (auto& [h, e] : encoders_) {
                    if (e->channel != s->handle) continue;
                    // This thread blocks SIGPIPE: the samples may go
                    // straight into the encoder's input.
                    if (got) e->encoder->feed(buf.data(), got, true);
                    // Using endTime rather than now lets BASS_ChannelPlay's catch-up count from
                    // the real end of the audio.
                    if (ended) e->idleSince = endTime;
                    else if (got) e->idleSince.reset();
                }
            }
            if (ended) {
                // The last sample has played, and reached the encoders: only
                // now does the stream report its end, so that whoever acts on
                // it (moving or stopping the encoder) finds every sample
                // delivered.
                std::lock_guard slock(s->m);
                // Marked only if no new play and no stop came while the samples were being fed.
                if (s->plays == play && s->playing) {
                    s->playing = false;
                    s->ended = true;
                }
            }
        }
        playing.clear();  // no stream is kept alive by this thread while it waits
        lock.lock();
        // The next wake is one period after the last target, so processing time does not make the
        // pace drift.
        next += kClockPeriod;
        const auto after = Clock::now();
        // After an overrun, the next pass comes a quarter period from now instead of passes
        // running back to back; frames due are reckoned from the origin, so nothing is lost.
        if (next < after) next = after + kClockPeriod / 4;
        // Only shutdown ends the wait early; a ChannelPlay wake-up finds the predicate false and
        // sleeps on until the next period.
        clockCv_.wait_until(lock, next, [&] { return !running_; });
    }
}

// ------------------------------------------------------------------ encoders

HENCODE StreamSystem::BASS_Encode_Start(DWORD channel, const char* cmdline, DWORD flags)
{
    {
        std::lock_guard lock(mutex_);
        if (!running_) return fail<HENCODE>(BASS_ERROR_INIT, 0);
        // Encoders can be set only on a stream handle.
        if (!streams_.count(channel)) return fail<HENCODE>(BASS_ERROR_HANDLE, 0);
    }
    if (!cmdline || !*cmdline) return fail<HENCODE>(BASS_ERROR_ILLPARAM, 0);
    auto e = std::make_shared<EncoderState>();
    e->handle = allocateHandle();
    e->channel = channel;
    const DWORD handle = e->handle;
    // Notices are posted to the notice queue under this handle, so procedures run on the notice
    // thread and never on the encoder's own threads.
    e->encoder = std::make_unique<ExternalEncoder>(flags, [this, handle](DWORD status) { postNotice(handle, status); });
    // The process starts outside the lock; a start failure keeps its code, as with a program that
    // cannot be found.
    int error = e->encoder->start(cmdline);
    if (error) return fail<HENCODE>(error, 0);
    {
        std::lock_guard lock(mutex_);
        // The stream may have been freed, or the system shut down, while the process started.
        if (!running_ || !streams_.count(channel)) {
            // Freed (or shut down) meanwhile.
            e->encoder->stop();
            return fail<HENCODE>(running_ ? BASS_ERROR_HANDLE : BASS_ERROR_INIT, 0);
        }
        encoders_[handle] = e;
    }
    setLastError(BASS_OK);
    return handle;
}

bool StreamSystem::BASS_Encode_CastInit(HENCODE handle, const char* server, const char* pass, const char* content,
                                        const char* name, const char* url, const char* genre, const char* desc,
                                        const char*, DWORD bitrate, bool pub)
{
    auto e = findEncoder(handle);
    if (!e) return fail(BASS_ERROR_HANDLE, false);
    if (!server) return fail(BASS_ERROR_ILLPARAM, false);
    auto address = parseCastAddress(server);
    // The address in the message is cut to 80 characters.
    if (!address)
        return fail(BASS_ERROR_ILLPARAM,
                    "address not valid: \"" + std::string(server).substr(0, 80) +
                        "\" (give host:port for SHOUTcast, host:port/mount for Icecast)",
                    false);
    CastSettings settings;
    settings.address = *address;
    settings.password = pass ? pass : "";
    // With no content type given, audio/mpeg is announced.
    settings.content = content ? content : "audio/mpeg";
    settings.name = name ? name : "";
    settings.url = url ? url : "";
    settings.genre = genre ? genre : "";
    settings.description = desc ? desc : "";
    settings.bitrate = bitrate;
    settings.isPublic = pub;
    std::string detail;
    // Blocks up to kCastConnectTimeoutMs with no registry lock held, so other calls go on
    // meanwhile.
    int error = e->encoder->castInit(settings, kCastConnectTimeoutMs, &detail);
    if (error) return fail(error, std::move(detail), false);
    setLastError(BASS_OK);
    return true;
}

bool StreamSystem::BASS_Encode_SetNotify(HENCODE handle, ENCODENOTIFYPROC proc, void* user)
{
    DWORD missed = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = encoders_.find(handle);
        if (it == encoders_.end()) return fail(BASS_ERROR_HANDLE, false);
        auto& e = *it->second;
        e.proc = proc;
        e.user = user;
        // An encoder that died before anyone listened still tells of it.
        if (proc && !e.deathDelivered && !e.encoder->alive()) missed = e.encoder->deathStatus();
    }
    // Posted after mutex_ is released; postNotice takes only noticeMutex_.
    if (missed) postNotice(handle, missed);
    setLastError(BASS_OK);
    return true;
}

DWORD StreamSystem::BASS_Encode_IsActive(DWORD handle)
{
    // The handle may name an encoder or a channel; for a channel, every encoder set on it is
    // checked.
    std::shared_ptr<EncoderState> e = findEncoder(handle);
    std::vector<std::shared_ptr<EncoderState>> list;
    std::shared_ptr<StreamState> s;
    {
        std::lock_guard lock(mutex_);
        if (e) {
            list.push_back(e);
            auto it = streams_.find(e->channel);
            if (it != streams_.end()) s = it->second;
        } else {
            auto it = streams_.find(handle);
            if (it == streams_.end()) return fail<DWORD>(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
            s = it->second;
            for (auto& [h, enc] : encoders_)
                if (enc->channel == handle) list.push_back(enc);
        }
    }
    setLastError(BASS_OK);
    bool anyAlive = false;
    for (auto& x : list) anyAlive = anyAlive || x->encoder->alive();
    if (!anyAlive) return BASS_ACTIVE_STOPPED;
    // Alive, and fed while its channel plays (a decoding channel feeds it
    // whenever its data is fetched).
    if (s && (s->decodeOnly || s->playing)) return BASS_ACTIVE_PLAYING;
    // Alive but not fed: its channel is stopped, or is gone from the registry.
    return BASS_ACTIVE_PAUSED;
}

bool StreamSystem::BASS_Encode_SetChannel(HENCODE handle, DWORD channel)
{
    std::lock_guard lock(mutex_);
    auto it = encoders_.find(handle);
    if (it == encoders_.end()) return fail(BASS_ERROR_HANDLE, false);
    if (!streams_.count(channel)) return fail(BASS_ERROR_HANDLE, false);
    auto& e = *it->second;
    // An encoder that has died cannot be moved.
    if (!e.encoder->alive()) return fail(BASS_ERROR_ENDED, false);
    // Under the routing lock: every block of samples goes either to the old
    // channel's encoders or to the new one's, never both, never neither.
    if (e.channel != channel) {
        // Keep the catch-up of the channel it leaves if that one ran dry.
        e.channel = channel;
    }
    setLastError(BASS_OK);
    return true;
}

bool StreamSystem::BASS_Encode_CastSetTitle(HENCODE handle, const char* title, const char* url)
{
    auto e = findEncoder(handle);
    if (!e) return fail(BASS_ERROR_HANDLE, false);
    // A missing title or address is sent as empty text.
    int error = e->encoder->castSetTitle(title ? title : "", url ? url : "");
    if (error) return fail(error, false);
    setLastError(BASS_OK);
    return true;
}

std::optional<std::string> StreamSystem::BASS_Encode_CastGetStats(HENCODE handle, DWORD type, const char* pass)
{
    auto e = findEncoder(handle);
    if (!e) return fail<std::optional<std::string>>(BASS_ERROR_HANDLE, std::nullopt);
    int error = 0;
    auto doc = e->encoder->castStats(type, pass, error);
    // With no error code from the encoder, the statistics are reported as not available.
    if (!doc) return fail<std::optional<std::string>>(error ? error : BASS_ERROR_NOTAVAIL, std::nullopt);
    setLastError(BASS_OK);
    return doc;
}

bool StreamSystem::BASS_Encode_Stop(DWORD handle)
{
    std::vector<std::shared_ptr<EncoderState>> list;
    {
        std::lock_guard lock(mutex_);
        auto it = encoders_.find(handle);
        if (it != encoders_.end()) {
            list.push_back(it->second);
        } else if (streams_.count(handle)) {
            for (auto& [h, e] : encoders_)
                if (e->channel == handle) list.push_back(e);
        } else {
            return fail(BASS_ERROR_HANDLE, false);
        }
    }
    for (auto& e : list) stopEncoder(e);
    setLastError(BASS_OK);
    return true;
}

void StreamSystem::stopEncoder(const std::shared_ptr<EncoderState>& e)
{
    {
        std::lock_guard lock(mutex_);
        auto it = encoders_.find(e->handle);
        // Erased only if the map still holds this same object, so a second stop of it removes
        // nothing.
        if (it != encoders_.end() && it->second == e) encoders_.erase(it);
    }
    {
        std::lock_guard lock(noticeMutex_);
        // Pending notices for it are dropped, so none reaches its procedure after this returns.
        notices_.erase(std::remove_if(notices_.begin(), notices_.end(),
                                      [&](const auto& n) { return n.first == e->handle; }),
                       notices_.end());
    }
    e->encoder->stop();
    // Then waits for a notice of this encoder that may already be running.
    waitForNotice(e->handle);
}

// ------------------------------------------------------------------ notices

void StreamSystem::postNotice(DWORD encoder, DWORD status)
{
    {
        std::lock_guard lock(noticeMutex_);
        // After shutdown, notices are discarded.
        if (!noticesRunning_) return;
        // A bounded queue: warnings may be lost when the receiver is slow,
        // never the notice of a death.
        if (notices_.size() >= 256 && status >= 0x10000) return;
        notices_.emplace_back(encoder, status);
    }
    noticeCv_.notify_all();
}

void StreamSystem::noticeLoop()
{
    prepareEngineThread("orvane-notice");
    std::unique_lock lock(noticeMutex_);
    for (;;) {
        noticeCv_.wait(lock, [&] { return !noticesRunning_ || !notices_.empty(); });
        // Shutdown ends delivery even with notices still queued.
        if (!noticesRunning_) break;
        auto [handle, status] = notices_.front();
        notices_.pop_front();
        // Set before the lock is released, so waitForNotice can see which encoder's notice is
        // running.
        noticeInProgress_ = handle;
        lock.unlock();
        ENCODENOTIFYPROC proc = nullptr;
        void* user = nullptr;
        {
            // A stopped encoder is no longer in the map, so its queued notice calls nothing.
            std::lock_guard reg(mutex_);
            auto it = encoders_.find(handle);
            if (it != encoders_.end()) {
                proc = it->second->proc;
                user = it->second->user;
                // Only a death that reached a procedure counts as delivered.
                if (proc && status < 0x10000) it->second->deathDelivered = true;
            }
        }
        // Called with no lock held, so the procedure may call back into this system, shutdown
        // included.
        if (proc) proc(handle, status, user);
        lock.lock();
        noticeInProgress_ = 0;
        // Wakes any waitForNotice caller waiting on this notice.
        noticeCv_.notify_all();
    }
}

void StreamSystem::waitForNotice(DWORD encoder)
{
    if (std::this_thread::get_id() == noticeThreadId_) return;  // called from inside the notice
    std::unique_lock lock(noticeMutex_);
    // Bounded: a notice procedure that waits for the caller must not hang it.
    if (!noticeCv_.wait_for(lock, std::chrono::seconds(2), [&] { return noticeInProgress_ != encoder; }))
        std::fprintf(stderr, "orvane.audio: an encoder notice is still running after its encoder stopped\n");
}

}  // namespace audio
