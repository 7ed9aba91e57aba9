// The request reader and what the server makes of a request: the requests
// real players send, and what hostile peers send instead. The fuzz corpus is
// replayed here in every run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/wma/HttpRequest.h"

using audio::wma::HttpRequestReader;
using Status = HttpRequestReader::Status;

// The fuzz target, linked into this test binary so that the corpus can be replayed here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

// FFmpeg 5.1's mmsh requests, as sent: in the play request the stream-time
// Pragma lacks its CR LF, so "Connection" runs into it.
const std::string kFfmpegPlay =
    "GET / HTTP/1.1\r\nRange: bytes=0-\r\nIcy-MetaData: 1\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
    "Host: 127.0.0.1:8080\r\nPragma: no-cache,rate=1.000000,request-context=2\r\nPragma: xPlayStrm=1\r\n"
    "Pragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\nPragma: stream-switch-count=2\r\n"
    "Pragma: stream-switch-entry=ffff:1:0 ffff:2:0 \r\n"
    "Pragma: no-cache,rate=1.000000,stream-time=0Connection: Close\r\n\r\n";
const std::string kFfmpegDescribe =
    "GET / HTTP/1.1\r\nRange: bytes=0-\r\nIcy-MetaData: 1\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\n"
    "Host: 127.0.0.1:8080\r\nPragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=1,"
    "max-duration=0\r\nPragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\nConnection: Close\r\n\r\n";
const std::string kFfmpegHttp =
    "GET / HTTP/1.1\r\nUser-Agent: Lavf/59.27.100\r\nAccept: */*\r\nRange: bytes=0-\r\nConnection: close\r\n"
    "Host: 127.0.0.1:8080\r\nIcy-MetaData: 1\r\n\r\n";
const std::string kVlcPlay =
    "GET / HTTP/1.0\r\nAccept: */*\r\nUser-Agent: NSPlayer/4.1.0.3856\r\nHost: 127.0.0.1:8080\r\n"
    "Pragma: no-cache,rate=1.000000,stream-time=0,stream-offset=0:0,request-context=2,max-duration=0\r\n"
    "Pragma: xPlayStrm=1\r\nPragma: xClientGUID={c77e7400-738a-11d2-9add-0020af0a3278}\r\n"
    "Pragma: stream-switch-count=1\r\nPragma: stream-switch-entry=ffff:1:0\r\nConnection: Close\r\n\r\n";

struct Outcome {
    Status status;
    int failure = 0;
    audio::wma::RequestPlan plan;
};

// A piece of 0 means the whole string in one feed; an empty string falls back to 1 so the loop
// stays well-formed. Bytes that the reader leaves untaken are not checked here.
Outcome read(const std::string& bytes, std::size_t piece = 0)
{
    HttpRequestReader reader;
    if (piece == 0) piece = bytes.size() ? bytes.size() : 1;
    for (std::size_t at = 0; at < bytes.size() && reader.status() == Status::Incomplete; at += piece)
        reader.feed(bytes.data() + at, std::min(piece, bytes.size() - at));
    Outcome o{reader.status(), reader.failure(), {}};
    if (o.status == Status::Complete) o.plan = audio::wma::planFor(reader.request());
    return o;
}

}  // namespace

// Every case is read whole, byte by byte and in 5-byte pieces, and each way must give the same
// outcome.
TEST(WmaRequest, PlayersAndHostilePeersGetTheRightAnswer)
{
    struct Case {
        const char* what;
        std::string bytes;
        Status status;
        int code;       // failure code, or the plan's status
        // These three flags are checked only for cases whose code is 200.
        bool framed = false;
        bool stream = false;
        bool headOnly = false;
    } cases[] = {
        {"ffmpeg mmsh play", kFfmpegPlay, Status::Complete, 200, true, true},
        {"ffmpeg mmsh describe", kFfmpegDescribe, Status::Complete, 200, true, false},
        {"vlc play", kVlcPlay, Status::Complete, 200, true, true},
        {"guid alone marks a framed client", "GET / HTTP/1.0\r\nPragma: xClientGUID={1}\r\n\r\n", Status::Complete, 200,
         true, false},
        {"ffmpeg http", kFfmpegHttp, Status::Complete, 200, false, true},
        {"bare LF lines", "GET / HTTP/1.0\nUser-Agent: NSPlayer/9\nPragma: xPlayStrm=1\n\n", Status::Complete, 200,
         true, true},
        {"query and absolute form", "GET http://h:1/?x=1 HTTP/1.0\r\n\r\n", Status::Complete, 200, false, true},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", Status::Complete, 200, false, true},
        {"folded header", "GET / HTTP/1.0\r\nPragma: a,\r\n xPlayStrm=1\r\nUser-Agent: NSPlayer\r\n\r\n",
         Status::Complete, 200, true, true},
        {"head", "HEAD / HTTP/1.0\r\n\r\n", Status::Complete, 200, false, true, true},
        {"unknown path", "GET /admin HTTP/1.0\r\n\r\n", Status::Complete, 404},
        {"unknown method", "DELETE / HTTP/1.1\r\n\r\n", Status::Complete, 405},
        {"post", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", Status::Complete, 405},
        {"http 2", "GET / HTTP/2.0\r\n\r\n", Status::Failed, 505},
        {"http 0.9", "GET /\r\n\r\n", Status::Failed, 400},
        {"binary garbage", std::string("\x16\x03\x01\x02\x00\x01\x00", 7), Status::Failed, 400},
        {"NUL in a header", std::string("GET / HTTP/1.0\r\nX: a\0b\r\n\r\n", 26), Status::Failed, 400},
        {"line without colon", "GET / HTTP/1.0\r\nnonsense\r\n\r\n", Status::Failed, 400},
        {"space before method", " GET / HTTP/1.0\r\n\r\n", Status::Failed, 400},
        {"method too long", std::string(40, 'G') + " / HTTP/1.0\r\n\r\n", Status::Failed, 400},
        {"control in target", "GET /\x01 HTTP/1.0\r\n\r\n", Status::Failed, 400},
        {"head over 8 KiB", "GET / HTTP/1.0\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n", Status::Failed, 431},
        {"unfinished head", "GET / HTTP/1.0\r\nHost: x\r\n", Status::Incomplete, 0},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
            const Outcome o = read(c.bytes, piece);
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            ASSERT_EQ(o.status, c.status);
            // The failure code is compared only for refusals; the Incomplete case carries code 0,
            // which is never checked.
            if (c.status == Status::Failed) {
                EXPECT_EQ(o.failure, c.code);
            }
            if (c.status != Status::Complete) continue;
            EXPECT_EQ(o.plan.status, c.code);
            // framed, stream and headOnly are checked only for accepted requests.
            if (c.code != 200) continue;
            EXPECT_EQ(o.plan.framed, c.framed);
            EXPECT_EQ(o.plan.stream, c.stream);
            EXPECT_EQ(o.plan.headOnly, c.headOnly);
        }
    }
}

TEST(WmaRequest, GarbageIsRefusedAtOnceAndBytesAfterTheHeadAreLeft)
{
    // A TLS hello is refused at its first byte, without waiting for more.
    HttpRequestReader tls;
    std::size_t used = 0;
    // The reader takes only the byte that decided, so used is 1 and the other two bytes are left.
    EXPECT_EQ(tls.feed("\x16\x03\x01", 3, &used), Status::Failed);
    EXPECT_EQ(used, 1u);

    // Exactly 8 KiB of head is accepted; one byte more is refused.
    std::string head = "GET / HTTP/1.0\r\nX: ";
    const std::string end = "\r\n\r\n";
    // The filler length is kMaxHead minus the prefix and the terminator, so the finished head is
    // exactly kMaxHead bytes.
    head += std::string(HttpRequestReader::kMaxHead - head.size() - end.size(), 'a') + end;
    ASSERT_EQ(head.size(), HttpRequestReader::kMaxHead);
    EXPECT_EQ(read(head).status, Status::Complete);
    // The prefix is 19 characters, so position 20 is inside the run of 'a's. The head stays
    // well-formed but becomes kMaxHead + 1 bytes long. insert changes head in place.
    EXPECT_EQ(read(head.insert(20, "a")).failure, 431);

    // A pipelined second request is not consumed with the first.
    HttpRequestReader reader;
    const std::string two = "GET / HTTP/1.0\r\n\r\nGET /x HTTP/1.0\r\n\r\n";
    EXPECT_EQ(reader.feed(two.data(), two.size(), &used), Status::Complete);
    // 18 is the length of the first request, "GET / HTTP/1.0" plus CR LF plus the empty line; the
    // second request is left for a later feed.
    EXPECT_EQ(used, 18u);
    EXPECT_EQ(reader.request().path, "/");
}

TEST(WmaRequest, FuzzCorpusReplays)
{
    namespace fs = std::filesystem;
    std::size_t files = 0;
    // WMA_FUZZ_CORPUS is a path set at build time; directory_iterator throws if the directory
    // cannot be opened.
    for (const auto& entry : fs::directory_iterator(WMA_FUZZ_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        // A broken rule aborts the whole test binary rather than failing this expectation; the
        // trace shows which file was being replayed.
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
        ++files;
    }
    // Keeps an empty corpus directory from passing with no files checked.
    EXPECT_GT(files, 0u) << "the corpus is missing";
}
