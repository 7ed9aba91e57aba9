// The WMA network server against FFmpeg's players on mmsh:// and http://,
// and against peers that misbehave. Audio is fed the way the server
// broadcast feeds it: 28002 bytes every 100 ms, faster than real time.
#include <gtest/gtest.h>

#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "audio/wma/AsfWriter.h"
#include "audio/wma/WmaBroadcast.h"
#include "audio/LastError.h"
#include "audio/wma/WmaSystem.h"
#include "support/AudioFixtures.h"
#include "wma/WmaTestSupport.h"

using namespace audio;
using namespace std::chrono_literals;
using fixtures::waitUntil;
using wmatest::Feeder;
using wmatest::NoticeLog;
using wmatest::RawClient;

namespace {

constexpr double kToneRms = 0.5 / M_SQRT2;

// The data packets at 128 kbit/s, worked out by hand. WMA v2 codes 2048
// samples a frame, in 128000 / 8 bytes/s x 2048 / 44100 s = 743.04, so 743
// bytes. A packet has a 14-byte head and 17 bytes before each frame, and
// holds as many whole frames as fit in about 3200 bytes: (3200 - 14) / (17 +
// 743) = 4.19, so 4 frames, 14 + 4 x 760 = 3054 bytes, lasting 4 x 2048 /
// 44100 = 0.18576 s. On the wire each packet is a $D chunk whose length
// field counts the 8 bytes of the chunk head after it: 3062.
constexpr double kPacketSeconds128k = 0.18576;
constexpr std::size_t kDataChunkLength128k = 3062;

class WmaServer : public ::testing::Test {
protected:
    HWMENCODE open(DWORD bitrate = 128000, DWORD clients = 10, DWORD port = 0,
                   DWORD flags = BASS_WMA_ENCODE_SCRIPT)
    {
        HWMENCODE h = wma.BASS_WMA_EncodeOpenNetwork(44100, 2, flags, bitrate, port, clients);
        if (h) this->port = static_cast<int>(wma.BASS_WMA_EncodeGetPort(h));
        return h;
    }
    std::string mmsh() const { return "mmsh://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string http() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    bool clientsReach(HWMENCODE h, DWORD n, int timeoutMs = 15000)
    {
        return waitUntil([&] { return wma.BASS_WMA_EncodeGetClients(h) == n; }, timeoutMs);
    }

    WmaSystem wma;
    int port = 0;
};

// Byte strings of the MMS framing in a received stream.
struct Chunks {
    int data = 0;       // $D chunks
    std::set<std::size_t> dataLengths;  // their length fields (packet + 8)
    bool header = false;
    bool end = false;   // an $E chunk
};

Chunks parseFramed(const std::string& bytes)
{
    Chunks c;
    std::size_t at = bytes.find("\r\n\r\n");
    if (at == std::string::npos) return c;
    at += 4;
    while (at + 4 <= bytes.size() && bytes[at] == '$') {
        const char type = bytes[at + 1];
        const std::size_t length = std::uint8_t(bytes[at + 2]) | std::uint8_t(bytes[at + 3]) << 8;
        if (at + 4 + length > bytes.size()) break;
        if (type == 'H') c.header = true;
        if (type == 'D') {
            ++c.data;
            c.dataLengths.insert(length);
        }
        if (type == 'E') c.end = true;
        at += 4 + length;
    }
    return c;
}

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// The data packets ffprobe prints with -show_data, as bytes.
void expectCleanTone(const fixtures::Pcm& pcm, double minSeconds, const std::string& who)
{
    SCOPED_TRACE(who);
    ASSERT_GE(pcm.seconds(), minSeconds);
    // Leave out the first packet after joining and the codec's tail.
    const auto body = pcm.sliceSeconds(0.3, pcm.seconds() - 0.5);
    EXPECT_NEAR(fixtures::dominantPitch(body), 1000.0, 5.0);
    EXPECT_NEAR(fixtures::rms(body), kToneRms, 0.03);
    const auto gaps = fixtures::findGaps(body, 0.01, 0.02, true);
    EXPECT_TRUE(gaps.empty()) << "gap at " << gaps.front().start << " s, " << gaps.front().length << " s long";
}

}  // namespace

TEST_F(WmaServer, OpenRefusesWhatItCannotServeAndClosedHandlesAreDead)
{
    const HWMENCODE first = open();
    ASSERT_NE(first, 0u) << lastError();
    const int taken = port;
    ASSERT_GT(taken, 0);

    // A port held by someone else's IPv4 socket counts as taken too.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);
    getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
    const DWORD otherPort = ntohs(a.sin_port);

    // This process, as the reason names it.
    std::string self;
    {
        std::ifstream comm("/proc/self/comm");
        std::getline(comm, self);
    }
    self += " (process " + std::to_string(::getpid()) + ")";

    struct Case {
        const char* what;
        DWORD freq, chans, bitrate, port, clients;
        int error;
        std::string detail;  // the reason in words
    } cases[] = {
        {"port in use by us", 44100, 2, 128000, DWORD(taken), 10, BASS_ERROR_NONET,
         "port " + std::to_string(taken) + " in use by " + self},
        {"port in use by another socket", 44100, 2, 128000, otherPort, 10, BASS_ERROR_NONET,
         "port " + std::to_string(otherPort) + " in use by " + self},
        {"port out of range", 44100, 2, 128000, 70000, 10, BASS_ERROR_ILLPARAM, "port 70000 out of range (0 to 65535)"},
        {"rate not offered", 44100, 2, 100000, 0, 10, BASS_ERROR_WMA_CODEC, ""},
        {"48 kHz", 48000, 2, 128000, 0, 10, BASS_ERROR_WMA_CODEC, ""},
        {"mono", 44100, 1, 128000, 0, 10, BASS_ERROR_WMA_CODEC, ""},
        {"no clients", 44100, 2, 128000, 0, 0, BASS_ERROR_ILLPARAM, "0 clients out of range (1 to 1000)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wma.BASS_WMA_EncodeOpenNetwork(c.freq, c.chans, BASS_WMA_ENCODE_SCRIPT, c.bitrate, c.port, c.clients),
                  0u)
            << c.what;
        EXPECT_EQ(lastError(), c.error) << c.what;
        EXPECT_EQ(lastErrorDetail(), c.detail) << c.what;
    }
    ::close(other);

    // Closing frees the port at once, and the handle is gone.
    ASSERT_TRUE(wma.BASS_WMA_EncodeClose(first));
    const HWMENCODE again = open(128000, 10, DWORD(taken));
    EXPECT_NE(again, 0u) << "port not released by close: " << lastError();
    std::uint8_t pcm[8] = {};
    EXPECT_FALSE(wma.BASS_WMA_EncodeWrite(first, pcm, sizeof pcm));
    EXPECT_EQ(lastError(), BASS_ERROR_HANDLE);
    EXPECT_FALSE(wma.BASS_WMA_EncodeSetTag(first, "Caption", "x", BASS_WMA_TAG_ANSI));
    EXPECT_FALSE(wma.BASS_WMA_EncodeClose(first));
    EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(first), 0u);
    EXPECT_EQ(lastError(), BASS_ERROR_HANDLE);
    EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(0), 0u) << "a stopped broadcast shows 0 clients";
    EXPECT_EQ(wma.BASS_WMA_EncodeGetPort(first), DWORD(-1));
    EXPECT_EQ(lastError(), BASS_ERROR_HANDLE);
    EXPECT_EQ(wma.BASS_WMA_EncodeGetPort(again), DWORD(taken)) << "the port asked for is the port reported";
}

TEST_F(WmaServer, WriteAndTagArgumentsAreChecked)
{
    const HWMENCODE h = open();
    ASSERT_NE(h, 0u);
    std::vector<std::uint8_t> pcm(4410 * 4);
    struct Case {
        const char* what;
        const void* buffer;
        DWORD length;
    } refused[] = {
        {"negative length (a failed read)", pcm.data(), 0xFFFFFFFFu},
        {"absurd length", pcm.data(), 0x40000000u},
        {"no buffer", nullptr, 100},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(wma.BASS_WMA_EncodeWrite(h, c.buffer, c.length)) << c.what;
        EXPECT_EQ(lastError(), BASS_ERROR_ILLPARAM) << c.what;
    }
    EXPECT_FALSE(wma.BASS_WMA_EncodeSetTag(h, "Title", "x", 0x100));
    EXPECT_EQ(lastError(), BASS_ERROR_ILLPARAM);
    EXPECT_FALSE(wma.BASS_WMA_EncodeSetTag(h, nullptr, "x", BASS_WMA_TAG_ANSI));

    // The header takes tags until audio is written; then only script
    // commands go out.
    EXPECT_TRUE(wma.BASS_WMA_EncodeSetTag(h, "Title", "Before", BASS_WMA_TAG_ANSI));
    EXPECT_TRUE(wma.BASS_WMA_EncodeWrite(h, pcm.data(), 0));
    EXPECT_TRUE(wma.BASS_WMA_EncodeWrite(h, pcm.data(), 3));  // less than one sample frame
    EXPECT_TRUE(wma.BASS_WMA_EncodeWrite(h, pcm.data(), static_cast<DWORD>(pcm.size())));
    EXPECT_FALSE(wma.BASS_WMA_EncodeSetTag(h, "Title", "After", BASS_WMA_TAG_ANSI));
    EXPECT_EQ(lastError(), BASS_ERROR_NOTAVAIL);
    EXPECT_TRUE(wma.BASS_WMA_EncodeSetTag(h, "Caption", "Song", BASS_WMA_TAG_ANSI));

    // Without the script stream there is nowhere to put a caption.
    const HWMENCODE plain = open(64000, 10, 0, 0);
    ASSERT_NE(plain, 0u);
    EXPECT_FALSE(wma.BASS_WMA_EncodeSetTag(plain, "Caption", "Song", BASS_WMA_TAG_ANSI));
    EXPECT_EQ(lastError(), BASS_ERROR_NOTAVAIL);
}

// ffprobe on both protocols sees the streams and the title; a describe
// request is answered but is no client; a new client gets about 2 s of
// recent audio at once; notices carry the address, IPv6 in brackets, and
// come on the server's thread.
TEST_F(WmaServer, PlayersSeeStreamsTitleAndBurst)
{
    const HWMENCODE h = open();
    ASSERT_NE(h, 0u);
    const std::string title = "Morning Show \xE2\x80\x93 Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8E\xB5";
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetTag(h, "Title", title.c_str(), BASS_WMA_TAG_ANSI));
    NoticeLog log;
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetNotify(h, NoticeLog::proc, &log));
    Feeder feeder(wma, h);
    ASSERT_TRUE(waitUntil([&] { return feeder.secondsWritten() > 3.5; }, 10000));

    {
        RawClient describe("127.0.0.1", port);
        ASSERT_TRUE(describe.send(wmatest::describeRequest(port)));
        const std::string reply = describe.readToEnd(3000);
        EXPECT_EQ(statusLine(reply), "HTTP/1.0 200 OK");
        EXPECT_NE(reply.find("Content-Type: application/vnd.ms.wms-hdr.asfv1\r\n"), std::string::npos);
        const Chunks c = parseFramed(reply);
        EXPECT_TRUE(c.header);
        EXPECT_EQ(c.data, 0);
        EXPECT_TRUE(describe.closed());
    }

    std::string rawAddress;
    {
        RawClient play("127.0.0.1", port);
        rawAddress = play.localAddress();
        ASSERT_TRUE(play.send(wmatest::playRequest(port)));
        const auto t0 = std::chrono::steady_clock::now();
        const std::string first = play.readFor(300);
        const Chunks c = parseFramed(first);
        EXPECT_NE(first.find("Content-Type: application/x-mms-framed\r\n"), std::string::npos);
        EXPECT_TRUE(c.header);
        EXPECT_EQ(c.dataLengths, std::set<std::size_t>{kDataChunkLength128k});
        EXPECT_GE(c.data * kPacketSeconds128k, 1.6) << "burst too short: " << c.data << " packets";
        EXPECT_LE(c.data * kPacketSeconds128k, 3.2) << "burst too long: " << c.data << " packets";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
        EXPECT_TRUE(waitUntil([&] { return log.count(true, rawAddress) == 1; }, 2000));
        EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 1u);
    }
    EXPECT_TRUE(waitUntil([&] { return log.count(false, rawAddress) == 1; }, 3000));
    EXPECT_TRUE(std::regex_match(rawAddress, std::regex(R"(127\.0\.0\.1:\d+)"))) << rawAddress;

    std::string v6Address;
    {
        RawClient play("::1", port);
        if (play.connected()) {
            v6Address = play.localAddress();
            ASSERT_TRUE(play.send(wmatest::playRequest(port)));
            play.readFor(200);
            EXPECT_TRUE(waitUntil([&] { return log.count(true, v6Address) == 1; }, 2000)) << v6Address;
            EXPECT_EQ(v6Address.rfind("[::1]:", 0), 0u);
        }
    }
    if (!v6Address.empty()) {
        EXPECT_TRUE(waitUntil([&] { return log.count(false, v6Address) == 1; }, 3000));
    }

    for (const std::string& url : {mmsh(), http()}) {
        SCOPED_TRACE(url);
        auto r = fixtures::run({"ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_type,codec_name,sample_rate,channels:format_tags=title", "-of",
                                "default=nw=1", url},
                               20000);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("codec_name=wmav2\ncodec_type=audio\nsample_rate=44100\nchannels=2"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("codec_type=data"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("TAG:title=" + title + "\n"), std::string::npos) << r.out;
    }
    feeder.stop();
    EXPECT_FALSE(feeder.failed());

    // Every connect has its disconnect, once each; the describes gave none.
    const int expected = 3 + (v6Address.empty() ? 0 : 1);
    EXPECT_TRUE(waitUntil([&] { return log.count(false) == expected; }, 3000));
    EXPECT_EQ(log.count(true), expected);
    for (const auto& n : log.all()) {
        EXPECT_EQ(log.count(true, n.address), 1) << n.address;
        EXPECT_EQ(log.count(false, n.address), 1) << n.address;
    }
    EXPECT_NE(log.lastThread(), std::this_thread::get_id());
    EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 0u);
}

// Ten clients at once, in real time, while writes run faster than that:
// the eleventh is refused, one that stops reading is dropped without a gap
// for the others, a caption reaches a listener, and at the close framed
// players are told the stream ended. Notices come once each.
TEST_F(WmaServer, TenListenersInRealTimeSlowOneDroppedEleventhRefused)
{
    const HWMENCODE h = open(128000, 10);
    ASSERT_NE(h, 0u);
    NoticeLog log;
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetTag(h, "Title", "Test", BASS_WMA_TAG_ANSI));
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetNotify(h, NoticeLog::proc, &log));
    Feeder feeder(wma, h, 1000.0, 28002, 100, /*refusedWrites=*/true);

    fixtures::TempDir dir;
    struct Listener {
        std::unique_ptr<fixtures::StreamRecorder> recorder;
        std::chrono::steady_clock::time_point started;
        bool framed;
    };
    std::vector<Listener> listeners;
    for (int i = 0; i < 9; ++i) {
        const bool framed = i < 8;
        listeners.push_back({std::make_unique<fixtures::StreamRecorder>(framed ? mmsh() : http(),
                                                                         dir.file("l" + std::to_string(i) + ".raw")),
                             std::chrono::steady_clock::now(), framed});
    }
    ASSERT_TRUE(clientsReach(h, 9));

    // The tenth client never reads.
    RawClient slow("127.0.0.1", port, 2048);
    const std::string slowAddress = slow.localAddress();
    ASSERT_TRUE(slow.send(wmatest::playRequest(port)));
    ASSERT_TRUE(clientsReach(h, 10, 5000));
    const auto slowSince = std::chrono::steady_clock::now();

    // One more is refused, and is no client.
    {
        RawClient extra("127.0.0.1", port);
        ASSERT_TRUE(extra.send(wmatest::playRequest(port)));
        const std::string reply = extra.readToEnd(3000);
        EXPECT_EQ(statusLine(reply), "HTTP/1.0 503 Service Unavailable");
        EXPECT_TRUE(extra.closed());
        EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 10u);
        EXPECT_EQ(log.count(true, extra.localAddress()), 0);
    }

    ASSERT_TRUE(waitUntil([&] { return log.count(false, slowAddress) == 1; }, 30000)) << "slow client not dropped";
    const double droppedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - slowSince).count();
    // Its 2 s burst went unread too, so it is 5 s behind after about 3 s.
    EXPECT_GE(droppedAfter, 2.5) << "dropped before 5 s of audio were unsent";
    EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 9u);

    // A listener that prints the data stream gets the caption.
    const std::string caption = "Artist \xE2\x80\x93 Song \xE2\x99\xAB";
    // (Line-buffered, so that what it has printed can be read while it runs.)
    fixtures::Background captionProbe({"stdbuf", "-oL", "ffprobe", "-v", "error", "-select_streams", "d",
                                       "-show_packets", "-show_data", "-of", "default=nw=1", mmsh()},
                                      dir.file("caption.txt"), dir.file("caption.log"));
    ASSERT_TRUE(clientsReach(h, 10));
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetTag(h, "Caption", caption.c_str(), BASS_WMA_TAG_ANSI));
    // The caption is due with the audio written so far, at most the writer's
    // lead (3 s) later; the probe prints it when it arrives.
    const std::string wanted = wmatest::scriptCommand("CAPTION", caption);
    auto captionPrinted = [&] {
        const auto payloads = wmatest::dataPayloads(fixtures::readFile(dir.file("caption.txt")));
        return std::find(payloads.begin(), payloads.end(), wanted) != payloads.end();
    };
    EXPECT_TRUE(waitUntil(captionPrinted, 15000, 50))
        << fixtures::readFile(dir.file("caption.txt")).substr(0, 3000) << fixtures::readFile(dir.file("caption.log"));
    // Every listener has heard a good stretch in real time.
    for (std::size_t i = 0; i < listeners.size(); ++i)
        EXPECT_TRUE(listeners[i].recorder->waitForSeconds(8.0, 20000)) << "listener " << i;

    // Stop the feed, as the program's stop does, then close.
    feeder.stop();
    const double wall = feeder.secondsRunning();
    EXPECT_FALSE(feeder.failed());
    EXPECT_GT(feeder.refusedOk(), 0);
    // Written faster than real time, yet held to real time plus the lead.
    EXPECT_LE(feeder.secondsWritten(), wall + 3.0 + 0.6);
    EXPECT_GE(feeder.secondsWritten(), wall - 0.5);

    const auto closedAt = std::chrono::steady_clock::now();
    const std::size_t noticesBefore = log.size();
    ASSERT_TRUE(wma.BASS_WMA_EncodeClose(h));
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 2s);

    // Players end by themselves: framed ones on the end chunk.
    EXPECT_TRUE(captionProbe.wait(5000).has_value());
    EXPECT_TRUE(captionPrinted());

    for (std::size_t i = 0; i < listeners.size(); ++i) {
        auto& l = listeners[i];
        const double connected = std::chrono::duration<double>(closedAt - l.started).count();
        const auto pcm = l.recorder->finish();
        const std::string who = "listener " + std::to_string(i);
        expectCleanTone(pcm, 8.0, who);
        EXPECT_LE(pcm.seconds(), connected + 2.0 + 0.7) << who << " got audio faster than real time";
        const std::string errors = fixtures::readFile(l.recorder->errorLog());
        if (l.framed) {
            EXPECT_NE(errors.find("Stream ended!"), std::string::npos) << who << ": " << errors;
        }
    }

    // Every connection has ended now: a notice for any of them after the
    // close would be here.
    EXPECT_EQ(log.size(), noticesBefore) << "a notice after the close";
    // Connects: nine players, the slow one and the caption probe, once
    // each at distinct addresses; the only disconnect is the drop.
    const auto notices = log.all();
    std::set<std::string> connected;
    for (const auto& n : notices)
        if (n.connect) connected.insert(n.address);
    EXPECT_EQ(log.count(true), 11);
    EXPECT_EQ(connected.size(), 11u);
    EXPECT_EQ(log.count(false), 1);
    EXPECT_EQ(log.count(false, slowAddress), 1);
}

// A HEAD request, in each form a player may send it, gets the head its GET
// would get and nothing after it, and the connection ends. It is no client:
// not counted, no notice, and it is answered also when every client slot is
// taken (where the same GET gets 503).
TEST_F(WmaServer, HeadRequestsAreAnsweredWithoutAudioAndAreNoClients)
{
    const HWMENCODE h = open(128000, 10);
    ASSERT_NE(h, 0u);
    NoticeLog log;
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetNotify(h, NoticeLog::proc, &log));
    Feeder feeder(wma, h);
    ASSERT_TRUE(waitUntil([&] { return feeder.secondsWritten() > 1.0; }, 10000));

    auto asHead = [](std::string get) { return "HEAD" + get.substr(3); };
    struct Case {
        const char* what;
        std::string request;
        const char* contentType;
    } cases[] = {
        {"plain HTTP/1.0", "HEAD / HTTP/1.0\r\n\r\n", "video/x-ms-asf"},
        {"plain HTTP/1.1", "HEAD /?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/8\r\n\r\n", "video/x-ms-asf"},
        {"player's play", asHead(wmatest::playRequest(port)), "application/x-mms-framed"},
        {"player's describe", asHead(wmatest::describeRequest(port)), "application/vnd.ms.wms-hdr.asfv1"},
    };
    auto expectHeadsAnswered = [&](DWORD clients) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            RawClient peer("127.0.0.1", port);
            const std::string address = peer.localAddress();
            ASSERT_TRUE(peer.send(c.request));
            const std::string reply = peer.readToEnd(3000);
            EXPECT_TRUE(peer.closed()) << "the connection stays open";
            EXPECT_EQ(statusLine(reply), "HTTP/1.0 200 OK") << reply.substr(0, 200);
            EXPECT_NE(reply.find("\r\nContent-Type: " + std::string(c.contentType) + "\r\n"), std::string::npos) << reply;
            const std::size_t headEnd = reply.find("\r\n\r\n");
            ASSERT_NE(headEnd, std::string::npos);
            EXPECT_EQ(reply.size(), headEnd + 4) << "a body after the head of a HEAD answer";
            EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), clients);
            EXPECT_EQ(log.count(true, address) + log.count(false, address), 0) << "a notice for a HEAD";
        }
    };
    {
        SCOPED_TRACE("no clients");
        expectHeadsAnswered(0);
    }

    // Every slot taken.
    std::vector<std::unique_ptr<RawClient>> players;
    for (int i = 0; i < 10; ++i) {
        players.push_back(std::make_unique<RawClient>("127.0.0.1", port));
        ASSERT_TRUE(players.back()->send(wmatest::playRequest(port)));
    }
    ASSERT_TRUE(clientsReach(h, 10, 5000));
    {
        RawClient eleventh("127.0.0.1", port);
        ASSERT_TRUE(eleventh.send(wmatest::playRequest(port)));
        EXPECT_EQ(statusLine(eleventh.readToEnd(3000)), "HTTP/1.0 503 Service Unavailable");
    }
    {
        SCOPED_TRACE("every slot taken");
        expectHeadsAnswered(10);
    }
    for (auto& p : players) {
        const Chunks c = parseFramed(p->readFor(100));
        EXPECT_TRUE(c.header && c.data > 0) << "a player got no audio";
    }
    EXPECT_EQ(log.count(true), 10);
    EXPECT_EQ(log.count(false), 0);
}

// At a low bit rate the socket's own buffer holds more than 5 s of audio:
// it counts as unsent too, so a client that stops reading is still dropped
// after about 5 s, and one that keeps reading is not.
TEST_F(WmaServer, ClientThatStopsReadingIsDroppedAtLowBitRateToo)
{
    const HWMENCODE h = open(32000, 10);
    ASSERT_NE(h, 0u);
    NoticeLog log;
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetNotify(h, NoticeLog::proc, &log));
    Feeder feeder(wma, h);
    RawClient reading("127.0.0.1", port), stalled("127.0.0.1", port, 2048);
    ASSERT_TRUE(reading.send(wmatest::playRequest(port)));
    ASSERT_TRUE(stalled.send(wmatest::playRequest(port)));
    const std::string stalledAddress = stalled.localAddress();
    const auto since = std::chrono::steady_clock::now();
    std::size_t received = 0;
    while (log.count(false, stalledAddress) == 0 && std::chrono::steady_clock::now() - since < 20s)
        received += reading.readFor(100).size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    EXPECT_EQ(log.count(false, stalledAddress), 1) << "not dropped within 20 s";
    EXPECT_GT(seconds, 2.5);
    EXPECT_LT(seconds, 9.0) << "the socket buffer was not counted";
    EXPECT_EQ(log.count(false, reading.localAddress()), 0);
    EXPECT_GT(received, std::size_t(4000) * 2) << "the reading client got too little";
    EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 1u);
}

// Hostile requests are answered and closed, a connection flood neither
// counts nor blocks anyone, a head that never ends times out; the listener
// hears no gap throughout.
TEST_F(WmaServer, HostilePeersNeitherCountNorBlockTheBroadcast)
{
    const HWMENCODE h = open(128000, 10);
    ASSERT_NE(h, 0u);
    NoticeLog log;
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetNotify(h, NoticeLog::proc, &log));
    Feeder feeder(wma, h);
    fixtures::TempDir dir;
    fixtures::StreamRecorder listener(mmsh(), dir.file("listener.raw"));
    ASSERT_TRUE(clientsReach(h, 1));

    std::string garbage(300, '\0');
    std::mt19937 rng(7);
    for (char& c : garbage) c = static_cast<char>(rng());
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"binary garbage", garbage, "HTTP/1.0 400 Bad Request"},
        {"head over 8 KiB", "GET / HTTP/1.0\r\nX-Fill: " + std::string(9000, 'a'),
         "HTTP/1.0 431 Request Header Fields Too Large"},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", "HTTP/1.0 405 Method Not Allowed"},
        {"unknown path", "GET /admin HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
        {"unknown version", "GET / HTTP/3.0\r\n\r\n", "HTTP/1.0 505 HTTP Version Not Supported"},
    };
    for (const auto& c : cases) {
        RawClient peer("127.0.0.1", port);
        peer.send(c.bytes);
        const std::string reply = peer.readToEnd(3000);
        EXPECT_EQ(statusLine(reply), c.status) << c.what;
        EXPECT_TRUE(peer.closed()) << c.what;
    }

    // A flood of idle connections: a real player still gets in.
    {
        std::vector<std::unique_ptr<RawClient>> flood;
        for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawClient>("127.0.0.1", port));
        auto r = fixtures::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", mmsh()},
                               15000);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("wmav2"), std::string::npos);
        EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 1u);
    }

    // A head dribbled out never finishes: 408 after 10 s.
    {
        RawClient loris("127.0.0.1", port);
        const auto since = std::chrono::steady_clock::now();
        loris.send("GET / HTTP/1.0\r\n");
        std::string reply;
        for (int i = 0; i < 30 && !loris.closed(); ++i) {
            loris.send("X-" + std::to_string(i) + ": y\r\n");
            reply += loris.readFor(500);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        EXPECT_EQ(statusLine(reply), "HTTP/1.0 408 Request Timeout");
        EXPECT_TRUE(loris.closed());
        EXPECT_GT(seconds, 9.5);
        EXPECT_LT(seconds, 12.5);
    }

    EXPECT_EQ(wma.BASS_WMA_EncodeGetClients(h), 1u);
    feeder.stop();
    const auto pcm = listener.finish();
    expectCleanTone(pcm, 10.0, "listener");
    // Only the listener and the flood-time probe were clients.
    EXPECT_EQ(log.count(true), 2);
}

// A write held back by the clock ends when the encoder closes, and a close
// from inside a notice neither deadlocks nor lets another notice through.
TEST_F(WmaServer, CloseEndsAHeldBackWriteAndWorksFromInsideANotice)
{
    const HWMENCODE h = open();
    ASSERT_NE(h, 0u);
    std::vector<std::uint8_t> pcm;
    wmatest::SineSource(1000).fill(pcm, 44100 * 4 * 12);
    std::atomic<bool> done{false}, result{true};
    std::atomic<int> error{0};
    RawClient listener("127.0.0.1", port);
    ASSERT_TRUE(listener.send(wmatest::playRequest(port)));
    std::thread writer([&] {
        result = wma.BASS_WMA_EncodeWrite(h, pcm.data(), static_cast<DWORD>(pcm.size()));
        error = lastError();
        done = true;
    });
    // Once the listener has 6 packets (1.1 s of audio, which go out in real
    // time) the write, 12 s long with 3 s of lead, is still held back.
    std::string heard;
    EXPECT_TRUE(waitUntil([&] {
        heard += listener.readFor(50);
        return parseFramed(heard).data >= 6;
    }, 5000, 1)) << parseFramed(heard).data << " packets";
    EXPECT_FALSE(done) << "12 s of audio went in at once";
    ASSERT_TRUE(wma.BASS_WMA_EncodeClose(h));
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 1000));
    writer.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(error, BASS_ERROR_HANDLE);

    static WmaSystem* system;
    static std::atomic<int> notices;
    system = &wma;
    notices = 0;
    const HWMENCODE second = open();
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(wma.BASS_WMA_EncodeSetNotify(
        second,
        [](HWMENCODE handle, int, const char*, void*) {
            ++notices;
            system->BASS_WMA_EncodeClose(handle);
        },
        nullptr));
    Feeder feeder(wma, second);
    RawClient a("127.0.0.1", port), b("127.0.0.1", port);
    ASSERT_TRUE(a.send(wmatest::playRequest(port)));
    const std::string got = a.readToEnd(3000);
    EXPECT_TRUE(a.closed());
    EXPECT_TRUE(parseFramed(got).end) << "no end chunk";
    b.send(wmatest::playRequest(port));
    b.readToEnd(1000);
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(wma.BASS_WMA_EncodeClose(second));
}

// ASF times are 32-bit milliseconds and wrap after 49.7 days on the air.
// Started just short of the wrap, the broadcast keeps its pace through it:
// the writer is not stalled and the listener hears no gap.
TEST(WmaTimeline, PacingSurvivesTheWrapOfAsfTimes)
{
    wma::BroadcastConfig config;
    config.handle = 1;
    config.startMs = 0xFFFFFFFFu - 1500 + 1;  // send times wrap 1.5 s in
    int error = 0;
    auto broadcast = wma::WmaBroadcast::open(config, &error);
    ASSERT_TRUE(broadcast) << error;
    const int port = broadcast->port();
    Feeder feeder([&](const void* b, DWORD n) { return broadcast->write(b, n, &error); });
    fixtures::TempDir dir;
    fixtures::StreamRecorder listener("mmsh://127.0.0.1:" + std::to_string(port) + "/", dir.file("l.raw"));
    ASSERT_TRUE(waitUntil([&] { return broadcast->clients() == 1; }, 10000));
    // 6 s heard: well past the wrap, 1.5 s in.
    EXPECT_TRUE(listener.waitForSeconds(6.0, 15000));
    const double wall = feeder.secondsRunning();
    const double written = feeder.secondsWritten();
    EXPECT_GE(written, wall - 0.5) << "the writer stalled";
    EXPECT_LE(written, wall + 3.0 + 0.6);
    broadcast->close();  // also releases a stalled writer
    feeder.stop();
    expectCleanTone(listener.finish(), 5.0, "listener");
}
