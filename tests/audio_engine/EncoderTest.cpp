// The playback clock and the external encoder: samples reach the encoder's
// process exactly (none lost, none doubled, across a change of channel), in
// the byte order asked for, from a program found where it should be; a dying
// or stuck process is reported and never holds up the clock.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "EngineTestSupport.h"
#include "audio/encode/ChildProcess.h"

using namespace audio;
using namespace fixtures;
using enginetest::InitedEngine;
using enginetest::readAll;

namespace {

// Notices as the engine delivers them.
struct NoticeLog {
    // Guards seen and threads, because proc runs on an engine thread while the test thread reads
    // them through waitFor, count or its own lock.
    std::mutex m;
    std::condition_variable cv;
    // Every (encoder, status) pair in arrival order; duplicates are kept, so count grows with each
    // notice.
    std::vector<std::pair<HENCODE, DWORD>> seen;
    // The thread that delivered each notice, matching seen by index; the dying-process test
    // compares the first entry with the test's own thread.
    std::vector<std::thread::id> threads;

    // Notify callback in the form BASS_Encode_SetNotify takes; user is cast back to the NoticeLog
    // registered with it.
    static void proc(HENCODE h, DWORD status, void* user)
    {
        auto* log = static_cast<NoticeLog*>(user);
        std::lock_guard lock(log->m);
        log->seen.emplace_back(h, status);
        log->threads.push_back(std::this_thread::get_id());
        // Wakes every waitFor so each rechecks its predicate against the new entry.
        log->cv.notify_all();
    }
    // True once any logged notice matches both h and status, including ones logged before the
    // call, since the predicate scans the whole list; false after timeoutMs without a match.
    bool waitFor(HENCODE h, DWORD status, int timeoutMs)
    {
        std::unique_lock lock(m);
        // The predicate form checks before sleeping and after each wake, so a notice already
        // logged returns at once and spurious wakes are ignored.
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (auto& [hh, st] : seen)
                if (hh == h && st == status) return true;
            return false;
        });
    }
    std::size_t count()
    {
        std::lock_guard lock(m);
        return seen.size();
    }
};

// A command line that writes what it receives to a file.
std::string captureCommand(const std::string& file) { return "dd \"of=" + file + "\" bs=65536 status=none"; }

// Decodes through the engine itself, so the reference samples are exactly what the engine hands
// its encoders; a failed open is only an EXPECT, and readAll then gets handle 0.
Pcm decodeWithEngine(AudioLibrary& lib, const std::string& path)
{
    HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_NE(s, 0u) << path;
    Pcm pcm = readAll(lib, s);
    lib.BASS_StreamFree(s);
    return pcm;
}

// Polls every 5 ms until stopped; freed and unknown handles also read as stopped, as the first
// test shows.
bool waitStopped(AudioLibrary& lib, DWORD stream, int timeoutMs)
{
    return waitUntil([&] { return lib.BASS_ChannelIsActive(stream) == BASS_ACTIVE_STOPPED; }, timeoutMs, 5);
}

// 0 when the file does not exist yet, so polling a capture file before dd has opened it just sees
// 0.
std::size_t fileSize(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::size_t(st.st_size) : 0;
}

// Samples of a followed by those of b: the expected capture when the encoder moves from one whole
// track to the next.
std::vector<std::int16_t> concat(const Pcm& a, const Pcm& b)
{
    std::vector<std::int16_t> out = a.samples;
    out.insert(out.end(), b.samples.begin(), b.samples.end());
    return out;
}

}  // namespace

// Plays a 1 s tone at volume 0 and times it from play to stop, then checks stop, a decoding stream
// and dead handles.
TEST(PlaybackClock, StreamsPlayInRealTimeAndReportTheirEnd)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string path = makeTone(dir.path(), "a.wav", tone(440, 1.0));
    HSTREAM s = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    EXPECT_EQ(lib.BASS_ChannelIsActive(s), BASS_ACTIVE_STOPPED);  // created, not playing
    // Volume 0 keeps the test silent; attribute id 99 must be refused with ILLTYPE.
    EXPECT_TRUE(lib.BASS_ChannelSetAttribute(s, BASS_ATTRIB_VOL, 0.0f));
    EXPECT_FALSE(lib.BASS_ChannelSetAttribute(s, 99, 1.0f));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);

    const long long t0 = nowMs();
    ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
    EXPECT_EQ(lib.BASS_ChannelIsActive(s), BASS_ACTIVE_PLAYING);
    // 5000 ms only bounds the wait; the timing check follows.
    ASSERT_TRUE(waitStopped(lib, s, 5000));
    const long long took = nowMs() - t0;
    // Real time, not decoding speed: about the second the file lasts.
    EXPECT_GE(took, 950);
    // Worked bounds: the tone lasts 1000 ms, so 950 to 1500 ms allows start-up and 5 ms polling
    // but not decoding at full speed.
    EXPECT_LE(took, 1500);

    // Stop is at once; a decoding stream cannot be played.
    ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
    EXPECT_TRUE(lib.BASS_ChannelStop(s));
    EXPECT_EQ(lib.BASS_ChannelIsActive(s), BASS_ACTIVE_STOPPED);
    HSTREAM d = lib.BASS_StreamCreateFile(false, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_FALSE(lib.BASS_ChannelPlay(d, true));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_DECODE);

    // Freed handles, and operations on handles that never were.
    EXPECT_TRUE(lib.BASS_StreamFree(s));
    // The freed s, handle 0 and a never-issued handle must all behave alike: reported stopped with
    // ERROR_HANDLE set, and refused for play and free.
    for (DWORD h : {s, DWORD(0), DWORD(12345)}) {
        EXPECT_EQ(lib.BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_FALSE(lib.BASS_ChannelPlay(h, true));
        EXPECT_FALSE(lib.BASS_StreamFree(h));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    }
}

// Uses a bare Engine rather than InitedEngine so calls made before BASS_Init can be checked.
TEST(PlaybackClock, NothingWorksBeforeInitOrAfterFree)
{
    TempDir dir;
    std::string path = makeTone(dir.path(), "a.wav", tone(440, 0.2));
    Engine engine;
    EXPECT_EQ(engine.BASS_StreamCreateFile(false, path.c_str(), 0, 0, 0), 0u);
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_INIT);
    ASSERT_TRUE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr));
    HSTREAM s = engine.BASS_StreamCreateFile(false, path.c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(engine.BASS_ChannelPlay(s, true));
    // Free while s is playing; s must be dead afterwards even though StreamFree was never called
    // on it.
    ASSERT_TRUE(engine.BASS_Free());
    EXPECT_FALSE(engine.BASS_ChannelPlay(s, true));
    EXPECT_EQ(engine.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // And again: the engine starts anew.
    ASSERT_TRUE(engine.BASS_Init(-1, 44100, 0, nullptr, nullptr));
    // A second Init after Free must work and hand out new streams.
    EXPECT_NE(engine.BASS_StreamCreateFile(false, path.c_str(), 0, 0, 0), 0u);
}

TEST(Encoder, ReceivesEverySampleOnceAcrossChannelChangesAndRestarts)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 0.6));
    // MP3 made with tone's extra arguments 48000 and 1, unlike the WAV a, so the change of channel
    // also crosses a change of source.
    std::string b = makeTone(dir.path(), "b.mp3", tone(880, 0.6, 48000, 1));
    // References come from the engine's own decoding, so the capture can be compared sample for
    // sample.
    const Pcm pcmA = decodeWithEngine(lib, a), pcmB = decodeWithEngine(lib, b);
    ASSERT_FALSE(pcmA.samples.empty());
    ASSERT_FALSE(pcmB.samples.empty());

    {
        SCOPED_TRACE("after the end of the first track");
        std::string out = dir.file("after-end.raw");
        HSTREAM sa = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
        HSTREAM sb = lib.BASS_StreamCreateFile(false, b.c_str(), 0, 0, 0);
        // NOHEAD keeps the capture to bare sample bytes, which pcmFromBytes reads with its default
        // layout.
        HENCODE enc = lib.BASS_Encode_Start(sa, captureCommand(out).c_str(), BASS_ENCODE_NOHEAD);
        ASSERT_NE(enc, 0u) << lib.BASS_ErrorGetCode();
        ASSERT_TRUE(lib.BASS_ChannelPlay(sa, true));
        // sa plays to its end before the switch, so all of a should reach the capture.
        ASSERT_TRUE(waitStopped(lib, sa, 5000));
        // The encoder moves to sb before sb plays, so none of sb's start can be missed.
        ASSERT_TRUE(lib.BASS_Encode_SetChannel(enc, sb));
        ASSERT_TRUE(lib.BASS_ChannelPlay(sb, true));
        // Freeing sa after the move must not end the encoder, which now belongs to sb.
        lib.BASS_StreamFree(sa);
        ASSERT_TRUE(waitStopped(lib, sb, 5000));
        // Played again from its start.
        ASSERT_TRUE(lib.BASS_ChannelPlay(sb, true));
        ASSERT_TRUE(waitStopped(lib, sb, 5000));
        // The file is read only after Stop; the comparison relies on the capture being complete at
        // that point.
        ASSERT_TRUE(lib.BASS_Encode_Stop(enc));
        Pcm got = pcmFromBytes(readFile(out).data(), fileSize(out));
        std::vector<std::int16_t> want = concat(pcmA, pcmB);
        // Expected: all of a, then b twice, since sb was played twice under the same encoder.
        want.insert(want.end(), pcmB.samples.begin(), pcmB.samples.end());
        EXPECT_EQ(got.samples.size(), want.size());
        EXPECT_TRUE(got.samples == want) << "the samples differ";
    }
    {
        SCOPED_TRACE("in the middle of the first track");
        std::string out = dir.file("midway.raw");
        HSTREAM sa = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
        HSTREAM sb = lib.BASS_StreamCreateFile(false, b.c_str(), 0, 0, 0);
        HENCODE enc = lib.BASS_Encode_Start(sa, captureCommand(out).c_str(), BASS_ENCODE_NOHEAD);
        ASSERT_NE(enc, 0u);
        ASSERT_TRUE(lib.BASS_ChannelPlay(sa, true));
        // Waits for more than 44100*4/5 = 35280 bytes, about 0.2 s at 4 bytes per 16-bit stereo
        // frame, so the switch lands inside the 0.6 s first track.
        ASSERT_TRUE(waitUntil([&] { return fileSize(out) > 44100 * 4 / 5; }, 5000));
        // The new track starts first; the encoder moves over while both play.
        ASSERT_TRUE(lib.BASS_Encode_SetChannel(enc, sb));
        ASSERT_TRUE(lib.BASS_ChannelPlay(sb, true));
        ASSERT_TRUE(waitStopped(lib, sb, 5000));
        ASSERT_TRUE(lib.BASS_Encode_Stop(enc));
        Pcm got = pcmFromBytes(readFile(out).data(), fileSize(out));
        ASSERT_GT(got.samples.size(), pcmB.samples.size());
        // The last pcmB.samples.size() samples must be all of b; k, what is left before them, is
        // how much of a was captured before the switch.
        const std::size_t k = got.samples.size() - pcmB.samples.size();
        // k below the size of a shows the switch came before a ended.
        ASSERT_LT(k, pcmA.samples.size());
        EXPECT_TRUE(std::equal(got.samples.begin(), got.samples.begin() + std::ptrdiff_t(k), pcmA.samples.begin()))
            << "the first track's part is not its beginning";
        EXPECT_TRUE(std::equal(got.samples.begin() + std::ptrdiff_t(k), got.samples.end(), pcmB.samples.begin()))
            << "the second track is not whole";
    }
}

TEST(Encoder, DecodingChannelsFeedTheirEncoderAsDataIsFetched)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.ogg", tone(523, 0.5, 22050, 1));
    const Pcm pcmA = decodeWithEngine(lib, a);
    struct Case {
        const char* name;
        DWORD flags;
        const char* magic;  // what the stream starts with
        // True only where the sample bytes are big-endian; WAV keeps little-endian even with
        // BIGEND, so only raw-big sets it.
        bool big;
    } cases[] = {
        {"raw", BASS_ENCODE_NOHEAD, "", false},
        {"raw-big", BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND, "", true},
        {"wav", 0, "RIFF", false},
        {"wav-bigend", BASS_ENCODE_BIGEND, "RIFF", false},  // WAV data stays little-endian
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir.file(std::string(c.name) + ".out");
        HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, BASS_STREAM_DECODE);
        HENCODE enc = lib.BASS_Encode_Start(s, captureCommand(out).c_str(), c.flags);
        ASSERT_NE(enc, 0u);
        // An encoder's state can be asked by its own handle or by its channel's handle.
        EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_PLAYING);
        EXPECT_EQ(lib.BASS_Encode_IsActive(s), BASS_ACTIVE_PLAYING);  // by its channel
        // Pulling all data from the decoding stream is what feeds the encoder; nothing plays here.
        readAll(lib, s);
        ASSERT_TRUE(lib.BASS_Encode_Stop(s));  // by its channel: every encoder on it
        EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);
        std::string bytes = readFile(out);
        // WAV output is expected to open with a 44-byte header; raw output has none.
        const std::size_t head = std::string(c.magic).empty() ? 0 : 44;
        // Example: N decoded 16-bit samples give 44 + 2N bytes for wav cases and 2N for raw ones.
        ASSERT_EQ(bytes.size(), head + pcmA.samples.size() * 2);
        // For raw cases head is 0, so the empty substring matches the empty magic.
        EXPECT_EQ(bytes.substr(0, head).substr(0, 4), c.magic);
        // The body is read as 44100 Hz stereo in the byte order the case expects.
        EXPECT_EQ(pcmFromBytes(bytes.data() + head, bytes.size() - head, 44100, 2, c.big).samples, pcmA.samples);
        if (head) {
            // A reader of WAV files takes the header as it is.
            EXPECT_EQ(decode(out).samples, pcmA.samples);
        }
    }
}

TEST(Encoder, LameNeedsBigEndianSamplesWithItsSwapOption)
{
    // LAME 3.100 swaps the bytes of raw input with -x: little-endian samples
    // come out as noise around 8.7 kHz, big-endian ones as the tone.
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(1000, 1.5));
    struct Case {
        DWORD flags;
        bool tone;
    } cases[] = {{BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND, true}, {BASS_ENCODE_NOHEAD, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The flags value goes into the name so the two cases write different files.
        std::string out = dir.file("out" + std::to_string(c.flags) + ".mp3");
        HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, BASS_STREAM_DECODE);
        // -r takes raw input at -s 44100 Hz, -b 128 sets the bitrate, and - reads the pipe the
        // engine writes to.
        HENCODE enc = lib.BASS_Encode_Start(s, ("lame -r -x -s 44100 -b 128 - \"" + out + "\"").c_str(), c.flags);
        ASSERT_NE(enc, 0u) << lib.BASS_ErrorGetCode();
        readAll(lib, s);
        // The encoder finishes its file once its input ends.
        ASSERT_TRUE(lib.BASS_Encode_Stop(enc));
        // Takes 0.2 s to 1.0 s of the 1.5 s result, away from both ends of the file.
        Pcm got = decode(out).sliceSeconds(0.2, 1.0);
        const double pitch = dominantPitch(got);
        if (c.tone) {
            EXPECT_TRUE(near(pitch, 1000, 0.01)) << pitch;
            EXPECT_NEAR(powerAt(got, 1000), 0.5, 0.05);
        } else {
            // Swapped bytes push the strongest pitch above 5000 Hz and leave little power at 1000
            // Hz.
            EXPECT_GT(pitch, 5000) << pitch;
            EXPECT_LT(powerAt(got, 1000), 0.05);
        }
    }
}

TEST(Encoder, ProgramIsTakenFromTheProgramFolderFirstThenPath)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 0.2));
    HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(s, 0u);
    // The pid makes the name unique to this test process.
    const std::string name = "orvane-test-encoder-" + std::to_string(getpid());
    // Copy placed in the program folder, which the engine is expected to search before PATH.
    const std::string local = audio::programFolder() + "/" + name;
    const std::string onPath = dir.file(name);
    // Each script writes its word into the file named by its first argument, then reads its input
    // to the end so the engine can keep writing.
    auto script = [](const std::string& path, const std::string& word) {
        writeFile(path, "#!/bin/sh\necho " + word + " > \"$1\"\ncat > /dev/null\n");
        ::chmod(path.c_str(), 0755);
    };
    script(local, "local");
    script(onPath, "path");
    // dir is put first on PATH so onPath is found there.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.path() + ":" + oldPath).c_str(), 1);
    // Restores PATH and removes the program-folder script even when an ASSERT leaves the test
    // early.
    struct Restore {
        std::string path, local;
        ~Restore()
        {
            ::setenv("PATH", path.c_str(), 1);
            ::unlink(local.c_str());
        }
    } restore{oldPath, local};

    // A marker path with a blank in it, quoted on the command line.
    const std::string marker = dir.file("the marker");
    // Starts the program on s with the marker as its only argument, waits up to 5 s for the script
    // to write it, stops the encoder and returns the marker's text, or a start-failure message
    // with the error code.
    auto runAndRead = [&]() -> std::string {
        ::unlink(marker.c_str());
        HENCODE enc = lib.BASS_Encode_Start(s, (name + " \"" + marker + "\"").c_str(), BASS_ENCODE_NOHEAD);
        if (!enc) return "start failed " + std::to_string(lib.BASS_ErrorGetCode());
        waitUntil([&] { return fileSize(marker) > 0; }, 5000);
        lib.BASS_Encode_Stop(enc);
        return readFile(marker);
    };
    // With both scripts present the program-folder copy must win.
    EXPECT_EQ(runAndRead(), "local\n");
    ::unlink(local.c_str());
    // With the local copy gone, the PATH copy is used.
    EXPECT_EQ(runAndRead(), "path\n");
    ::unlink(onPath.c_str());
    // With neither, start itself fails with FILEOPEN instead of giving an encoder whose process
    // cannot run.
    EXPECT_EQ(lib.BASS_Encode_Start(s, (name + " x").c_str(), BASS_ENCODE_NOHEAD), 0u);
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);

    // Other refusals.
    EXPECT_EQ(lib.BASS_Encode_Start(s, "", 0), 0u);
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // An empty command gives ILLPARAM; a channel handle that was never issued gives ERROR_HANDLE.
    EXPECT_EQ(lib.BASS_Encode_Start(12345, "lame -", 0), 0u);
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    // Handles 0 and 12345 must be refused by every encoder call, and IsActive reports them
    // stopped.
    for (HENCODE bad : {HENCODE(0), HENCODE(12345)}) {
        EXPECT_FALSE(lib.BASS_Encode_SetChannel(bad, s));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_FALSE(lib.BASS_Encode_CastSetTitle(bad, "x", nullptr));
        EXPECT_FALSE(lib.BASS_Encode_CastGetStats(bad, BASS_ENCODE_STATS_ICE, nullptr).has_value());
        EXPECT_EQ(lib.BASS_Encode_IsActive(bad), BASS_ACTIVE_STOPPED);
        EXPECT_FALSE(lib.BASS_Encode_Stop(bad));
    }
}

TEST(Encoder, ADyingProcessIsReportedOnTheEnginesThreadAndReaped)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 0.3));
    HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, BASS_STREAM_DECODE);
    // A second channel, used to show that a dead encoder cannot be moved.
    HSTREAM other = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, BASS_STREAM_DECODE);
    NoticeLog log;

    HENCODE enc = lib.BASS_Encode_Start(s, "lame -r -x -s 44100 -b 128 -", BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND);
    ASSERT_NE(enc, 0u);
    ASSERT_TRUE(lib.BASS_Encode_SetNotify(enc, &NoticeLog::proc, &log));
    // Exactly one lame child must exist so the kill hits this encoder's process.
    auto lames = enginetest::childrenNamed("lame");
    ASSERT_EQ(lames.size(), 1u);
    ::kill(lames[0], SIGKILL);
    ASSERT_TRUE(log.waitFor(enc, BASS_ENCODE_NOTIFY_ENCODER, 5000));
    {
        std::lock_guard lock(log.m);
        // The notice must have come from a thread other than the test's own.
        EXPECT_NE(log.threads[0], std::this_thread::get_id());
    }
    EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);
    // A dead encoder refuses a new channel with ENDED.
    EXPECT_FALSE(lib.BASS_Encode_SetChannel(enc, other));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_ENDED);
    // Reaped: no zombie left behind.
    waitUntil([&] { return !enginetest::processExists(lames[0]); }, 2000);
    EXPECT_FALSE(enginetest::processExists(lames[0]));
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));

    // A process that ends on its own before anyone listens is told of as
    // soon as someone does.
    HENCODE quick = lib.BASS_Encode_Start(s, "true", BASS_ENCODE_NOHEAD);
    // true exits at once; the encoder reaches stopped before any notify is set on it.
    ASSERT_NE(quick, 0u);
    ASSERT_TRUE(waitUntil([&] { return lib.BASS_Encode_IsActive(quick) == BASS_ACTIVE_STOPPED; }, 5000));
    // Setting the notify afterwards must still deliver the death notice.
    ASSERT_TRUE(lib.BASS_Encode_SetNotify(quick, &NoticeLog::proc, &log));
    EXPECT_TRUE(log.waitFor(quick, BASS_ENCODE_NOTIFY_ENCODER, 5000));
    lib.BASS_Encode_Stop(quick);

    // Stopping is not dying: no notice, neither from Stop nor after BASS_Free.
    HENCODE calm = lib.BASS_Encode_Start(s, "lame -r -x -s 44100 -b 128 -", BASS_ENCODE_NOHEAD);
    HENCODE calm2 = lib.BASS_Encode_Start(other, "lame -r -x -s 44100 -b 128 -", BASS_ENCODE_NOHEAD);
    ASSERT_TRUE(calm && calm2);
    lib.BASS_Encode_SetNotify(calm, &NoticeLog::proc, &log);
    lib.BASS_Encode_SetNotify(calm2, &NoticeLog::proc, &log);
    // Any notice from here on would change the count from this baseline.
    const std::size_t before = log.count();
    // calm is stopped directly; calm2 is left for BASS_Free to end.
    EXPECT_TRUE(lib.BASS_Encode_Stop(calm));
    ASSERT_TRUE(e.engine.BASS_Free());
    // After Free no lame child may remain from either encoder.
    EXPECT_TRUE(enginetest::childrenNamed("lame").empty());
    // 300 ms of quiet: waitUntil returning false means no notice arrived.
    EXPECT_FALSE(waitUntil([&] { return log.count() != before; }, 300)) << "a notice after a stop";
}

TEST(Encoder, AStuckProcessNeverHoldsUpTheClockOrAnotherEncoder)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string longTone = makeTone(dir.path(), "long.wav", tone(440, 8.0));
    std::string shortTone = makeTone(dir.path(), "short.wav", tone(660, 0.8));
    const Pcm pcmShort = decodeWithEngine(lib, shortTone);
    NoticeLog log;

    // A process that never reads its input, on a decoding stream fetched
    // far faster than real time.
    HSTREAM fast = lib.BASS_StreamCreateFile(false, longTone.c_str(), 0, 0, BASS_STREAM_DECODE);
    // sleep never reads its input, so the pipe to it fills while fast is read.
    HENCODE stuck = lib.BASS_Encode_Start(fast, "sleep 60", BASS_ENCODE_NOHEAD);
    ASSERT_NE(stuck, 0u);
    lib.BASS_Encode_SetNotify(stuck, &NoticeLog::proc, &log);

    // Meanwhile a playing stream with an encoder of its own.
    std::string out = dir.file("other.raw");
    // Played, not decoding, so it runs on the playback clock alongside the fast reads.
    HSTREAM played = lib.BASS_StreamCreateFile(false, shortTone.c_str(), 0, 0, 0);
    HENCODE capture = lib.BASS_Encode_Start(played, captureCommand(out).c_str(), BASS_ENCODE_NOHEAD);
    ASSERT_NE(capture, 0u);
    ASSERT_TRUE(lib.BASS_ChannelPlay(played, true));

    // All 8 s are fetched without waiting for the stuck process; what did
    // not fit its queue was dropped, with a warning.
    Pcm all = readAll(lib, fast);
    // 8.0 s within 10 ms: the whole file came through despite the stuck encoder.
    EXPECT_NEAR(all.seconds(), 8.0, 0.01);
    // Within 5 s a notice with status 0x10001 must be logged for stuck.
    EXPECT_TRUE(log.waitFor(stuck, 0x10001, 5000));
    // Dropping data leaves the stuck encoder active.
    EXPECT_EQ(lib.BASS_Encode_IsActive(stuck), BASS_ACTIVE_PLAYING);

    ASSERT_TRUE(waitStopped(lib, played, 5000));
    ASSERT_TRUE(lib.BASS_Encode_Stop(capture));
    // The other encoder received every sample of the short tone.
    EXPECT_TRUE(pcmFromBytes(readFile(out).data(), fileSize(out)).samples == pcmShort.samples);
    // Stopping the stuck one ends it for good.
    EXPECT_TRUE(lib.BASS_Encode_Stop(stuck));
    // After Stop no sleep child may remain, so Stop does not wait out the 60 s.
    EXPECT_TRUE(enginetest::childrenNamed("sleep").empty());
}
