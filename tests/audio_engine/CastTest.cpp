// The cast connection against real peers: LAME started by the engine, a real
// Icecast 2, and an ffmpeg listener recording what Icecast serves. What the
// listener hears is compared with what was played: order, pitch, gaps;
// titles and listener counts are read back from the server.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "EngineTestSupport.h"
#include "audio/cast/CastAddress.h"
#include "FakeShoutcast.h"
#include "IcecastServer.h"

using namespace audio;
using namespace fixtures;
using enginetest::FakeShoutcast;
using enginetest::IcecastServer;
using enginetest::InitedEngine;

namespace {

const char* kLame = "lame -r -x -s 44100 -b 128 -";
const DWORD kLameFlags = BASS_ENCODE_NOHEAD | BASS_ENCODE_BIGEND;
const char* kTitle = "Caf\xC3\xA9 \xE2\x80\x93 D\xC3\xA9j\xC3\xA0 vu";  // "Café – Déjà vu"

struct NoticeLog {
    std::mutex m;
    std::condition_variable cv;
    std::vector<DWORD> seen;
    static void proc(HENCODE, DWORD status, void* user)
    {
        auto* log = static_cast<NoticeLog*>(user);
        std::lock_guard lock(log->m);
        log->seen.push_back(status);
        log->cv.notify_all();
    }
    bool waitFor(DWORD status, int timeoutMs)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return std::find(seen.begin(), seen.end(), status) != seen.end(); });
    }
};

// What a station says about itself; every value differs from the others,
// so that one sent in another's place shows.
struct Station {
    const char* name;
    const char* url;
    const char* genre;
    const char* description;
    DWORD bitrate;
    bool isPublic;
};
const Station kTestStation{"Test Radio", "http://example.org", "Tests", "A stream for tests", 128, false};

bool castInit(AudioLibrary& lib, HENCODE enc, const std::string& server, const std::string& pass,
              const Station& station = kTestStation)
{
    return lib.BASS_Encode_CastInit(enc, server.c_str(), pass.c_str(), "audio/mpeg", station.name, station.url,
                                    station.genre, station.description, nullptr, station.bitrate, station.isPublic);
}

// The station's details as Icecast shows them for the mount, each one read
// back from the admin statistics.
void expectStationDetails(const IcecastServer& ice, const std::string& mount, const Station& station)
{
    SCOPED_TRACE("station details of " + mount);
    struct Field {
        const char* stat;
        std::string wanted;
    } fields[] = {
        {"server_name", station.name},
        {"server_url", station.url},
        {"genre", station.genre},
        {"server_description", station.description},
        {"bitrate", std::to_string(station.bitrate)},
        {"public", station.isPublic ? "1" : "0"},
    };
    for (const Field& f : fields)
        EXPECT_EQ(ice.sourceStat(mount, f.stat).value_or("(missing)"), f.wanted)
            << f.stat << " in\n" << ice.adminStats().value_or("(no statistics)");
}

bool waitStopped(AudioLibrary& lib, DWORD stream, int timeoutMs)
{
    return waitUntil([&] { return lib.BASS_ChannelIsActive(stream) == BASS_ACTIVE_STOPPED; }, timeoutMs, 5);
}

// The listener count an Icecast statistics reply gives, or -1.
int listenersIn(const std::optional<std::string>& doc)
{
    if (!doc) return -1;
    auto p = doc->find("<Listeners>");
    auto q = doc->find("</Listeners>");
    if (p == std::string::npos || q == std::string::npos) return -1;
    return std::atoi(doc->substr(p + 11, q - p - 11).c_str());
}

// The tones heard, silence left out.
std::vector<ToneRun> tonesHeard(const Pcm& pcm)
{
    std::vector<ToneRun> out;
    for (const ToneRun& r : toneRuns(pcm, 0.05, 0.03, 0.02, 0.15))
        if (r.pitch > 0) out.push_back(r);
    return out;
}

}  // namespace

TEST(Cast, TracksReachAnIcecastListenerInOrderAtTheirPitchWithoutGaps)
{
    IcecastServer ice;
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.mp3", tone(440, 2.0));
    std::string b = makeTone(dir.path(), "b.wav", tone(880, 2.0, 48000, 1));  // 48 kHz mono

    HSTREAM sa = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
    ASSERT_NE(sa, 0u);
    HENCODE enc = lib.BASS_Encode_Start(sa, kLame, kLameFlags);
    ASSERT_NE(enc, 0u) << lib.BASS_ErrorGetCode();
    const Station station{"Radio Caf\xC3\xA9 \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC",  // "Radio Café – 東京"
                          "http://radio.example.org/home", "Jazz", "Late night jazz and talk", 128, true};
    ASSERT_TRUE(castInit(lib, enc, ice.address() + "/live", ice.password(), station)) << lib.BASS_ErrorGetCode();
    NoticeLog notices;
    ASSERT_TRUE(lib.BASS_Encode_SetNotify(enc, &NoticeLog::proc, &notices));

    ASSERT_TRUE(lib.BASS_ChannelPlay(sa, true));
    ASSERT_TRUE(lib.BASS_ChannelSetAttribute(sa, BASS_ATTRIB_VOL, 0.0f));  // the encoder still gets full level
    ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, kTitle, nullptr));
    // A listener (it gets the stream from its start in the server's burst),
    // counted by the server's statistics.
    ASSERT_TRUE(waitUntil([&] { return ice.hasSource("/live"); }, 5000, 20));
    expectStationDetails(ice, "/live", station);
    StreamRecorder listener(ice.url("/live"), dir.file("heard.raw"), "mp3");
    EXPECT_TRUE(waitUntil([&] { return listenersIn(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr)) == 1; },
                          5000, 100))
        << lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr).value_or("(no reply)");
    ASSERT_TRUE(waitStopped(lib, sa, 5000));
    // The next track, as the cast's playback loop changes tracks.
    HSTREAM sb = lib.BASS_StreamCreateFile(false, b.c_str(), 0, 0, 0);
    ASSERT_NE(sb, 0u);
    ASSERT_TRUE(lib.BASS_Encode_SetChannel(enc, sb));
    ASSERT_TRUE(lib.BASS_ChannelPlay(sb, true));
    ASSERT_TRUE(lib.BASS_StreamFree(sa));
    EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_PLAYING);

    // The title shows in the server's statistics, its UTF-8 intact.
    EXPECT_TRUE(waitUntil([&] { return ice.title("/live") == std::string(kTitle); }, 5000, 50))
        << ice.title("/live").value_or("(none)");

    ASSERT_TRUE(waitStopped(lib, sb, 5000));
    EXPECT_TRUE(notices.seen.empty());
    // All but the last moment, which LAME holds in its output buffer until
    // more comes or its input ends.
    EXPECT_TRUE(listener.waitForSeconds(3.65, 8000)) << listener.bytes() / 4 / 44100.0 << " s heard";
    Pcm heard = listener.finish();
    // Stopping frees the mount at once, although processes were started
    // after the connection was made (the listener): none of them holds it.
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
    EXPECT_TRUE(waitUntil([&] { return !ice.hasSource("/live"); }, 2000));

    auto tones = tonesHeard(heard);
    ASSERT_EQ(tones.size(), 2u) << "heard " << heard.seconds() << " s";
    EXPECT_TRUE(near(tones[0].pitch, 440, 0.01)) << tones[0].pitch;
    EXPECT_TRUE(near(tones[1].pitch, 880, 0.01)) << tones[1].pitch;
    EXPECT_GT(tones[0].length, 1.6);
    EXPECT_GT(tones[1].length, 1.4);
    // Between the first tone's start and the second one's end: no silence.
    Pcm span = heard.sliceSeconds(tones[0].start, tones[1].start + tones[1].length - tones[0].start);
    for (const Gap& g : findGaps(span, 0.02, 0.01, true)) ADD_FAILURE() << "a gap of " << g.length << " s at " << g.start;
    // Each tone at the level it was made with (mono at full level).
    EXPECT_NEAR(powerAt(heard.sliceSeconds(tones[1].start + 0.2, 1.0), 880), 0.5, 0.05);
}

TEST(Cast, TheFirstTitleSentRightAfterTheLoginReachesIcecast)
{
    // Icecast refuses title updates for a mount whose source has only just
    // logged in; the engine sends a refused title again until it is taken.
    // Several rounds, each on a fresh connection, titles sent at once.
    IcecastServer ice;
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 8.0));
    // Both forms: an Icecast mount, and the SHOUTcast-style source on "/".
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const bool icy = round % 2 == 1;
        const std::string mount = icy ? "/" : "/first" + std::to_string(round);
        HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
        ASSERT_NE(s, 0u);
        HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
        ASSERT_NE(enc, 0u);
        ASSERT_TRUE(castInit(lib, enc, icy ? ice.address() : ice.address() + mount, ice.password()))
            << lib.BASS_ErrorGetCode();
        const std::string first = "First " + std::to_string(round);
        ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, first.c_str(), nullptr));
        ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
        EXPECT_TRUE(waitUntil([&] { return ice.title(mount) == first; }, 6000, 50))
            << ice.title(mount).value_or("(none)") << "\n" << ice.errorLog();
        // A newer title replaces one still pending, and a change while the
        // cast runs shows within 2 s.
        ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, "Second", nullptr));
        EXPECT_TRUE(waitUntil([&] { return ice.title(mount) == std::string("Second"); }, 2000, 20))
            << ice.title(mount).value_or("(none)");
        EXPECT_TRUE(lib.BASS_StreamFree(s));
        // The mount is free again before the next round takes it.
        ASSERT_TRUE(waitUntil([&] { return !ice.hasSource(mount); }, 5000, 20));
    }
}

TEST(Cast, AShoutcastStyleAddressCastsToThePortAfterIt)
{
    IcecastServer ice;
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.ogg", tone(660, 2.5, 22050, 2));
    HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
    HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
    ASSERT_NE(enc, 0u);
    // "host:port": the ICY source protocol on port + 1, served at "/".
    const Station station{"Sender Gr\xC3\xBC\xC3\x9F" "e \xE2\x99\xAB",  // "Sender Grüße ♫"
                          "http://station.example.net/", "Ambient", "Quiet music for work", 128, false};
    ASSERT_TRUE(castInit(lib, enc, ice.address(), ice.password(), station)) << lib.BASS_ErrorGetCode();
    ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
    ASSERT_TRUE(waitUntil([&] { return ice.hasSource("/"); }, 5000, 20));
    expectStationDetails(ice, "/", station);
    StreamRecorder listener(ice.url("/"), dir.file("heard.raw"), "mp3");
    EXPECT_TRUE(waitUntil([&] { return listenersIn(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr)) == 1; },
                          5000, 100));
    ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, kTitle, nullptr));
    EXPECT_TRUE(waitUntil([&] { return ice.title("/") == std::string(kTitle); }, 5000, 50))
        << ice.title("/").value_or("(none)");
    ASSERT_TRUE(waitStopped(lib, s, 5000));
    // Icecast answers no SHOUTcast statistics: nothing, not an error page.
    EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_SHOUT, nullptr).has_value());
    // (Icecast gives listeners of "/" a small burst: one that joins late
    // misses the very start.)
    EXPECT_TRUE(listener.waitForSeconds(1.6, 8000)) << readFile(listener.errorLog());
    auto tones = tonesHeard(listener.finish());
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_TRUE(near(tones[0].pitch, 660, 0.01)) << tones[0].pitch;
    EXPECT_GT(tones[0].length, 1.5);
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
    EXPECT_TRUE(waitUntil([&] { return !ice.hasSource("/"); }, 2000));
}

TEST(Cast, RefusedAndUnreachableServersFailWithDifferentCodes)
{
    IcecastServer ice;
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 0.5));
    HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
    const std::string closed = "127.0.0.1:" + std::to_string(freePort(true));
    const std::string closedPort = closed.substr(closed.find(':') + 1);
    const std::string closedSourcePort = std::to_string(std::stoi(closedPort) + 1);
    struct Case {
        std::string server, pass;
        int code;
        std::string detail;  // the reason in words
    } cases[] = {
        {ice.address() + "/live", "wrong", BASS_ERROR_CAST_DENIED, "password refused"},
        {ice.address(), "wrong", BASS_ERROR_CAST_DENIED, "password refused (the server closed the connection)"},
        {closed + "/live", ice.password(), BASS_ERROR_FILEOPEN,
         "connection refused by 127.0.0.1:" + closedPort + " (nothing listens there)"},
        {closed, ice.password(), BASS_ERROR_FILEOPEN,
         "connection refused by 127.0.0.1:" + closedSourcePort + " (nothing listens there)"},
        {"no-such-host.invalid:8000/live", ice.password(), BASS_ERROR_FILEOPEN, "host not found: no-such-host.invalid"},
        {"no-such-host.invalid:8000", ice.password(), BASS_ERROR_FILEOPEN, "host not found: no-such-host.invalid"},
        {"no port here", ice.password(), BASS_ERROR_ILLPARAM, "address not valid: \"no port here\""},
        {"127.0.0.1:", ice.password(), BASS_ERROR_ILLPARAM, "address not valid: \"127.0.0.1:\""},
        {"127.0.0.1:99999/live", ice.password(), BASS_ERROR_ILLPARAM, "address not valid"},
        {"127.0.0.1:65535", ice.password(), BASS_ERROR_ILLPARAM, "address not valid"},  // no port after it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " with " + c.pass);
        HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
        ASSERT_NE(enc, 0u);
        const long long t0 = nowMs();
        EXPECT_FALSE(castInit(lib, enc, c.server, c.pass));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), c.code);
        EXPECT_EQ(lib.lastErrorDetail().rfind(c.detail, 0), 0u) << lib.lastErrorDetail();
        EXPECT_LT(nowMs() - t0, 6000);
        // No cast: no title, no statistics; the encoder itself runs on.
        EXPECT_FALSE(lib.BASS_Encode_CastSetTitle(enc, "x", nullptr));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
        EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr).has_value());
        EXPECT_NE(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);
        lib.BASS_Encode_Stop(enc);
    }

    // One source per mount; and one cast per encoder.
    HENCODE first = lib.BASS_Encode_Start(s, kLame, kLameFlags);
    HENCODE second = lib.BASS_Encode_Start(s, kLame, kLameFlags);
    ASSERT_TRUE(castInit(lib, first, ice.address() + "/busy", ice.password()));
    EXPECT_FALSE(castInit(lib, second, ice.address() + "/busy", ice.password()));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_CAST_DENIED);
    EXPECT_EQ(lib.lastErrorDetail(), "mount /busy is in use by another source");
    // The next call's success clears the reason with the code.
    EXPECT_TRUE(lib.BASS_Encode_CastSetTitle(first, "x", nullptr));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_OK);
    EXPECT_EQ(lib.lastErrorDetail(), "");
    EXPECT_FALSE(castInit(lib, first, ice.address() + "/other", ice.password()));
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_ALREADY);
}

TEST(Cast, ADeadEncoderOrServerIsReported)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 3.0));
    {
        SCOPED_TRACE("LAME killed");
        IcecastServer ice;
        HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
        HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
        ASSERT_TRUE(castInit(lib, enc, ice.address() + "/live", ice.password()));
        NoticeLog notices;
        lib.BASS_Encode_SetNotify(enc, &NoticeLog::proc, &notices);
        ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
        auto lames = enginetest::childrenNamed("lame");
        ASSERT_EQ(lames.size(), 1u);
        ::kill(lames[0], SIGKILL);
        EXPECT_TRUE(notices.waitFor(BASS_ENCODE_NOTIFY_ENCODER, 5000));
        EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);
        // Nothing more can be sent: the mount is given back at once.
        EXPECT_TRUE(waitUntil([&] { return !ice.hasSource("/live"); }, 3000));
        EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr).has_value());
        lib.BASS_Encode_Stop(enc);
        lib.BASS_StreamFree(s);
    }
    {
        SCOPED_TRACE("Icecast stopped");
        IcecastServer ice;
        HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
        HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
        ASSERT_TRUE(castInit(lib, enc, ice.address(), ice.password()));
        NoticeLog notices;
        lib.BASS_Encode_SetNotify(enc, &NoticeLog::proc, &notices);
        ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
        // Some stream on the wire first: a listener hears it through the server.
        ASSERT_TRUE(waitUntil([&] { return ice.hasSource("/"); }, 5000, 20));
        {
            StreamRecorder listener(ice.url("/"), dir.file("heard.raw"), "mp3");
            ASSERT_TRUE(listener.waitForSeconds(0.2, 8000)) << readFile(listener.errorLog());
        }
        ice.stop();
        EXPECT_TRUE(notices.waitFor(BASS_ENCODE_NOTIFY_CAST, 5000));
        EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);
        EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr).has_value());
        // The playback goes on without the server.
        EXPECT_EQ(lib.BASS_ChannelIsActive(s), BASS_ACTIVE_PLAYING);
        EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
        EXPECT_TRUE(enginetest::childrenNamed("lame").empty());
    }
}

TEST(Cast, ShoutcastServersAnswerTheirOwnStatisticsAndTitles)
{
    FakeShoutcast server("secret");
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 1.0));
    HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
    HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
    ASSERT_TRUE(castInit(lib, enc, server.address(), "secret")) << lib.BASS_ErrorGetCode();
    ASSERT_FALSE(server.logins().empty());
    EXPECT_EQ(server.logins().back(), "secret");
    ASSERT_TRUE(lib.BASS_ChannelPlay(s, true));
    EXPECT_TRUE(waitUntil([&] { return server.streamBytes() > 4000; }, 5000));

    // The statistics: the viewxml document as the server sent it, asked with
    // the cast's own password and a browser-like agent.
    auto doc = lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_SHOUT, nullptr);
    ASSERT_TRUE(doc.has_value()) << lib.BASS_ErrorGetCode();
    EXPECT_EQ(*doc, FakeShoutcast::viewXml());
    auto req = server.requests().back();
    EXPECT_EQ(req.target, "/admin.cgi?pass=secret&mode=viewxml");
    EXPECT_NE(req.userAgent.find("Mozilla"), std::string::npos) << req.userAgent;
    // A password given for the request goes instead.
    auto refused = lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_SHOUT, "other");
    EXPECT_TRUE(!refused || refused->find("SHOUTCASTSERVER") == std::string::npos);
    EXPECT_EQ(enginetest::queryParam(server.requests().back().target, "pass"), "other");
    // The Icecast form is not found here: nothing.
    EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_ICE, nullptr).has_value());
    EXPECT_EQ(server.requests().back().target.rfind("/admin/listclients?mount=", 0), 0u);
    EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, 7, nullptr).has_value());
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_ILLTYPE);

    // Titles go to the listen port's admin.cgi, UTF-8 intact.
    ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, kTitle, nullptr));
    ASSERT_TRUE(waitUntil([&] {
        for (auto& r : server.requests())
            if (enginetest::queryParam(r.target, "mode") == "updinfo") return true;
        return false;
    }, 5000));
    for (auto& r : server.requests()) {
        if (enginetest::queryParam(r.target, "mode") != "updinfo") continue;
        EXPECT_EQ(enginetest::queryParam(r.target, "song"), kTitle);
        EXPECT_EQ(enginetest::queryParam(r.target, "pass"), "secret");
        EXPECT_NE(r.userAgent.find("Mozilla"), std::string::npos);
    }

    // A server that does not answer, or answers without end: nothing, soon.
    for (auto mode : {FakeShoutcast::Mode::Hang, FakeShoutcast::Mode::Huge}) {
        server.setMode(mode);
        const long long t0 = nowMs();
        EXPECT_FALSE(lib.BASS_Encode_CastGetStats(enc, BASS_ENCODE_STATS_SHOUT, nullptr).has_value());
        EXPECT_LT(nowMs() - t0, 3500);
    }
    server.setMode(FakeShoutcast::Mode::Normal);
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
}

TEST(Cast, ATitleTheServerRefusesAtFirstIsSentAgainUntilItIsTaken)
{
    // A mount that has just taken its source refuses title updates for a
    // moment; the title is sent again until the server takes it, and a newer
    // title replaces one still being retried.
    FakeShoutcast server("secret");
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string a = makeTone(dir.path(), "a.wav", tone(440, 1.0));
    HSTREAM s = lib.BASS_StreamCreateFile(false, a.c_str(), 0, 0, 0);
    HENCODE enc = lib.BASS_Encode_Start(s, kLame, kLameFlags);
    ASSERT_TRUE(castInit(lib, enc, server.address(), "secret")) << lib.BASS_ErrorGetCode();
    auto titleRequests = [&] {
        std::vector<std::string> songs;
        for (auto& r : server.requests())
            if (enginetest::queryParam(r.target, "mode") == "updinfo")
                songs.push_back(enginetest::queryParam(r.target, "song"));
        return songs;
    };

    server.refuseTitleUpdates(2);
    ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, kTitle, nullptr));
    ASSERT_TRUE(waitUntil([&] { return !server.acceptedTitles().empty(); }, 5000));
    EXPECT_EQ(titleRequests(), std::vector<std::string>(3, kTitle));
    EXPECT_EQ(server.acceptedTitles(), std::vector<std::string>{kTitle});

    server.refuseTitleUpdates(1000);
    ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, "First", nullptr));
    ASSERT_TRUE(waitUntil([&] { return titleRequests().back() == "First"; }, 5000));
    ASSERT_TRUE(lib.BASS_Encode_CastSetTitle(enc, "Second", nullptr));
    ASSERT_TRUE(waitUntil([&] { return titleRequests().back() == "Second"; }, 5000));
    server.refuseTitleUpdates(0);
    ASSERT_TRUE(waitUntil([&] { return server.acceptedTitles().size() == 2; }, 5000));
    EXPECT_EQ(server.acceptedTitles().back(), "Second");
    // Once "Second" went out, "First" was not sent again.
    const auto songs = titleRequests();
    const auto firstSecond = std::find(songs.begin(), songs.end(), "Second");
    EXPECT_EQ(std::find(firstSecond, songs.end(), "First"), songs.end());
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
}

TEST(Cast, AServerThatStopsReadingHoldsUpNothing)
{
    FakeShoutcast server("secret");
    server.setMode(FakeShoutcast::Mode::StallSource);
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string longTone = makeTone(dir.path(), "long.mp3", tone(440, 120.0));
    std::string shortTone = makeTone(dir.path(), "short.wav", tone(660, 1.0));

    // 120 s fetched at about 40 times real time: far more than the server
    // (which reads nothing) and the connection can hold.
    HSTREAM fast = lib.BASS_StreamCreateFile(false, longTone.c_str(), 0, 0, BASS_STREAM_DECODE);
    HENCODE enc = lib.BASS_Encode_Start(fast, kLame, kLameFlags);
    ASSERT_TRUE(castInit(lib, enc, server.address(), "secret")) << lib.BASS_ErrorGetCode();
    NoticeLog notices;
    lib.BASS_Encode_SetNotify(enc, &NoticeLog::proc, &notices);

    // Meanwhile another stream plays to an encoder of its own.
    std::string out = dir.file("other.raw");
    HSTREAM played = lib.BASS_StreamCreateFile(false, shortTone.c_str(), 0, 0, 0);
    HENCODE capture = lib.BASS_Encode_Start(played, ("dd \"of=" + out + "\" bs=65536 status=none").c_str(),
                                            BASS_ENCODE_NOHEAD);
    ASSERT_NE(capture, 0u);
    ASSERT_TRUE(lib.BASS_ChannelPlay(played, true));

    std::vector<char> buf(44100 * 4 / 10);
    const long long t0 = nowMs();
    std::uint64_t fetched = 0;
    while (lib.BASS_ChannelIsActive(fast) != BASS_ACTIVE_STOPPED) {
        DWORD got = lib.BASS_ChannelGetData(fast, buf.data(), DWORD(buf.size()));
        if (got == BASS_DATA_ERROR) break;
        fetched += got;
        // Paced at 40x: 0.1 s of audio each 2.5 ms.
        const long long due = t0 + static_cast<long long>(double(fetched) / (44100 * 4) * 1000 / 40);
        if (due > nowMs()) sleepMs(int(due - nowMs()));
    }
    EXPECT_NEAR(double(fetched) / (44100 * 4), 120.0, 0.1);
    // The send times out: a warning, the encoder stays.
    EXPECT_TRUE(notices.waitFor(BASS_ENCODE_NOTIFY_CAST_TIMEOUT, 10000));
    EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_PLAYING);

    // The other encoder got its samples, all of them.
    ASSERT_TRUE(waitStopped(lib, played, 5000));
    ASSERT_TRUE(lib.BASS_Encode_Stop(capture));
    HSTREAM again = lib.BASS_StreamCreateFile(false, shortTone.c_str(), 0, 0, BASS_STREAM_DECODE);
    EXPECT_TRUE(pcmFromBytes(readFile(out).data(), readFile(out).size()).samples ==
                enginetest::readAll(lib, again).samples);
    // And the stuck one stops at once.
    const long long s0 = nowMs();
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
    EXPECT_LT(nowMs() - s0, 3000);
}

// A server address that takes TCP connections into its backlog and never
// answers them: a login there waits for its whole time-out.
class SilentServer {
public:
    SilentServer()
    {
        // The SHOUTcast form logs in on the port after the one named.
        port_ = freePort(true);
        for (int i = 0; i < 2; ++i) {
            fds_[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(port_ + i));
            if (::bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fds_[i], 4) != 0)
                ADD_FAILURE() << "cannot listen on " << port_ + i;
        }
    }
    ~SilentServer()
    {
        for (int fd : fds_) ::close(fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Whether a connection waits in either backlog (a login has reached it).
    bool reached() const
    {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        return ::poll(p, 2, 0) > 0;
    }
    // Lets go of the connections of earlier logins.
    void forget()
    {
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                ::close(c);
            }
        }
    }

private:
    int port_ = 0;
    int fds_[2] = {-1, -1};
};

TEST(Cast, ALoginOnAWorkerThreadLeavesTheEngineFreeAndEndsWithItsEncoder)
{
    TempDir dir;
    InitedEngine e;
    auto& lib = e.lib();
    std::string castTone = makeTone(dir.path(), "cast.wav", tone(440, 20.0));
    std::string playedTone = makeTone(dir.path(), "played.wav", tone(660, 2.0));
    SilentServer silent;

    // How the cast is ended while its login waits, on the main thread.
    enum class End { EncodeStop, EncodeStopOnChannel, StreamFree };
    struct Case {
        const char* name;
        std::string server;
        End end;
    } cases[] = {
        {"Icecast form, encoder stopped", silent.address() + "/live", End::EncodeStop},
        {"SHOUTcast form, encoder stopped", silent.address(), End::EncodeStop},
        {"encoders of the channel stopped", silent.address() + "/live", End::EncodeStopOnChannel},
        {"channel freed", silent.address() + "/live", End::StreamFree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        silent.forget();
        HSTREAM castStream = lib.BASS_StreamCreateFile(false, castTone.c_str(), 0, 0, 0);
        ASSERT_NE(castStream, 0u);
        // Meanwhile the clock plays another stream into an encoder of its own.
        const std::string out = dir.file("played.raw");
        HSTREAM played = lib.BASS_StreamCreateFile(false, playedTone.c_str(), 0, 0, 0);
        HENCODE capture = lib.BASS_Encode_Start(played, ("dd \"of=" + out + "\" bs=65536 status=none").c_str(),
                                                BASS_ENCODE_NOHEAD);
        ASSERT_NE(capture, 0u);
        ASSERT_TRUE(lib.BASS_ChannelPlay(played, true));

        // The worker starts LAME and logs in, as the program's start does.
        std::promise<HENCODE> started;
        struct Result {
            bool ok = true;
            int code = -1;
            long long endedAt = 0;
        } result;
        std::thread worker([&] {
            HENCODE enc = lib.BASS_Encode_Start(castStream, kLame, kLameFlags);
            started.set_value(enc);
            if (!enc) return;
            result.ok = castInit(lib, enc, c.server, "pass");
            result.code = lib.BASS_ErrorGetCode();
            result.endedAt = nowMs();
        });
        const HENCODE enc = started.get_future().get();
        ASSERT_NE(enc, 0u);
        ASSERT_TRUE(waitUntil([&] { return silent.reached(); }, 3000)) << "the login never reached the address";

        // The engine serves this thread while the login waits, and keeps
        // this thread's last error apart from the worker's.
        EXPECT_FALSE(lib.BASS_Encode_CastSetTitle(enc, "x", nullptr));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_NOTAVAIL);
        EXPECT_FALSE(lib.BASS_ChannelPlay(0xDEAD, true));
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
        EXPECT_NE(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);

        const long long stopAt = nowMs();
        switch (c.end) {
        case End::EncodeStop: EXPECT_TRUE(lib.BASS_Encode_Stop(enc)); break;
        case End::EncodeStopOnChannel: EXPECT_TRUE(lib.BASS_Encode_Stop(castStream)); break;
        case End::StreamFree: EXPECT_TRUE(lib.BASS_StreamFree(castStream)); break;
        }
        EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_OK);
        worker.join();
        // The login gave up with the encoder, long before its 5 s time-out,
        // and told its own thread why.
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.code, BASS_ERROR_ENDED);
        EXPECT_LT(result.endedAt - stopAt, 2000);
        EXPECT_EQ(lib.BASS_Encode_IsActive(enc), BASS_ACTIVE_STOPPED);
        EXPECT_TRUE(waitUntil([] { return enginetest::childrenNamed("lame").empty(); }, 3000));

        // The other encoder got every sample while the login waited.
        ASSERT_TRUE(waitStopped(lib, played, 5000));
        ASSERT_TRUE(lib.BASS_Encode_Stop(capture));
        HSTREAM again = lib.BASS_StreamCreateFile(false, playedTone.c_str(), 0, 0, BASS_STREAM_DECODE);
        EXPECT_TRUE(pcmFromBytes(readFile(out).data(), readFile(out).size()).samples ==
                    enginetest::readAll(lib, again).samples);
        lib.BASS_StreamFree(again);
        lib.BASS_StreamFree(played);
        lib.BASS_StreamFree(castStream);
    }

    // A login that succeeds on the worker: the cast is the main thread's to
    // use from then on, and the worker's last error says so.
    IcecastServer ice;
    HSTREAM castStream = lib.BASS_StreamCreateFile(false, castTone.c_str(), 0, 0, 0);
    HENCODE enc = 0;
    int code = -1;
    bool ok = false;
    std::thread worker([&] {
        enc = lib.BASS_Encode_Start(castStream, kLame, kLameFlags);
        ok = enc && castInit(lib, enc, ice.address() + "/live", ice.password());
        code = lib.BASS_ErrorGetCode();
    });
    EXPECT_FALSE(lib.BASS_ChannelStop(0xDEAD));
    worker.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(code, BASS_OK);
    EXPECT_EQ(lib.BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    ASSERT_TRUE(lib.BASS_ChannelPlay(castStream, true));
    EXPECT_TRUE(waitUntil([&] { return ice.hasSource("/live"); }, 5000));
    EXPECT_TRUE(lib.BASS_Encode_CastSetTitle(enc, kTitle, nullptr));
    EXPECT_TRUE(waitUntil([&] { return ice.title("/live") == std::string(kTitle); }, 5000));
    EXPECT_TRUE(lib.BASS_Encode_Stop(enc));
    EXPECT_TRUE(waitUntil([&] { return !ice.hasSource("/live"); }, 3000));
}

TEST(CastAddress, ServerTextsTellTheProtocolAndMount)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* mount;  // "" = SHOUTcast style
    } cases[] = {
        {"127.0.0.1:8000", true, "127.0.0.1", 8000, ""},
        {"radio.example.org:8000/live", true, "radio.example.org", 8000, "/live"},
        {"  10.0.0.2:80/a/b.mp3 ", true, "10.0.0.2", 80, "/a/b.mp3"},
        {"[::1]:8000/m", true, "::1", 8000, "/m"},
        {"http://example.org:8000/stream", true, "example.org", 8000, "/stream"},
        {"example.org:8000/", true, "example.org", 8000, "/"},
        {"example.org", false, "", 0, ""},
        {":8000", false, "", 0, ""},
        {"example.org:", false, "", 0, ""},
        {"example.org:0", false, "", 0, ""},
        {"example.org:70000", false, "", 0, ""},
        {"example.org:65535", false, "", 0, ""},  // SHOUTcast style needs port + 1
        {"example.org:8000x", false, "", 0, ""},
        {"example.org:8000/a b", false, "", 0, ""},
        {"example.org:8000/a?x=1", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = parseCastAddress(c.text);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!a) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->mount, c.mount);
        EXPECT_EQ(a->shoutcast(), std::string(c.mount).empty());
    }
}
