// The live ASF writer, checked by FFmpeg's own demuxer: a stream written to
// a file must probe as one WMA v2 audio stream plus a data stream with the
// title, decode to the tone that went in, keep its timing, and carry script
// commands (also ones split over several packets) with their text intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "audio/wma/AsfWriter.h"
#include "audio/wma/Utf16.h"
#include "audio/wma/WmaEncoder.h"
#include "audio/wma/WmaSystem.h"
#include "support/AudioFixtures.h"
#include "wma/WmaTestSupport.h"

using namespace audio;
using namespace audio::wma;

namespace {

struct Caption {
    double at;         // seconds of audio written before it
    std::string text;  // UTF-8
};

struct Written {
    std::string path;
    int blockAlign = 0;
    std::size_t packetSize = 0;
    std::size_t packets = 0;
};

// Encodes 'seconds' of a 1 kHz tone at 'bitrate' into a live ASF stream and
// stores it as a file: header, data object head, packets.
Written writeStream(const std::string& path, int bitrate, double seconds, const std::string& title,
                    const std::vector<Caption>& captions)
{
    auto encoder = WmaEncoder::open(bitrate);
    if (!encoder) throw std::runtime_error("no encoder");
    Written w;
    w.path = path;
    w.blockAlign = encoder->blockAlign();
    w.packetSize = asf::packetSizeFor(static_cast<std::size_t>(w.blockAlign));
    constexpr std::uint32_t kPreroll = 3100;
    asf::Packetizer packetizer(w.packetSize, kPreroll);

    asf::HeaderInfo h;
    h.fileId = asf::randomGuid();
    h.packetSize = static_cast<std::uint32_t>(w.packetSize);
    h.prerollMs = kPreroll;
    h.bitrate = static_cast<std::uint32_t>(bitrate);
    h.blockAlign = static_cast<std::uint16_t>(w.blockAlign);
    h.extradata = encoder->extradata();
    h.title = utf8ToUtf16(title);
    std::string file = asf::buildHeader(h);

    auto sink = [&](const std::uint8_t* data, std::size_t size, std::uint64_t index) {
        const std::uint64_t start = index * 2048;
        const auto begin = static_cast<std::uint32_t>(kPreroll + start * 1000 / 44100);
        const auto end = static_cast<std::uint32_t>(kPreroll + (start + 2048) * 1000 / 44100);
        ASSERT_TRUE(packetizer.addAudio(data, size, begin, end - begin));
    };
    wmatest::SineSource source(1000.0, 0.5);
    std::vector<std::uint8_t> pcm;
    std::size_t nextCaption = 0;
    const auto totalBytes = static_cast<std::size_t>(seconds * 44100) * 4;
    std::size_t written = 0;
    while (written < totalBytes) {
        while (nextCaption < captions.size() && captions[nextCaption].at * 44100 * 4 <= written) {
            const std::uint64_t at = encoder->samplesIn() + static_cast<std::uint64_t>(encoder->delaySamples());
            packetizer.addCommand(asf::commandObject(u"CAPTION", utf8ToUtf16(captions[nextCaption].text)),
                                  static_cast<std::uint32_t>(kPreroll + at * 1000 / 44100));
            packetizer.flush();
            ++nextCaption;
        }
        // The server broadcast's odd block size: sample frames straddle writes.
        const std::size_t n = std::min<std::size_t>(28002, totalBytes - written);
        pcm.clear();
        source.fill(pcm, n);
        if (!encoder->write(pcm.data(), pcm.size(), sink)) throw std::runtime_error("encode failed");
        written += n;
    }
    packetizer.flush();
    for (const auto& p : packetizer.ready()) {
        EXPECT_EQ(p.bytes.size(), w.packetSize);
        file += p.bytes;
        ++w.packets;
    }
    fixtures::writeFile(path, file);
    return w;
}

// The data packets that "ffprobe -show_packets -show_data" prints, as bytes,
// with their pts.
struct DataPacket {
    double pts = 0;
    std::string bytes;
};

std::vector<DataPacket> dataPackets(const std::string& out)
{
    std::vector<DataPacket> packets;
    std::istringstream in(out);
    std::string line;
    static const std::regex hexLine(R"(^[0-9a-f]{8}: ((?:[0-9a-f]{2,4} ?)+))");
    while (std::getline(in, line)) {
        if (line.rfind("codec_type=", 0) == 0) packets.emplace_back();  // first field of each packet
        if (packets.empty()) continue;
        if (line.rfind("pts_time=", 0) == 0) packets.back().pts = std::atof(line.c_str() + 9);
        std::smatch m;
        if (std::regex_search(line, m, hexLine)) {
            // Hex groups end at the double blank before the text column.
            std::string hex = line.substr(10, line.find("  ", 10) - 10);
            std::string digits;
            for (char c : hex)
                if (c != ' ') digits.push_back(c);
            for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
                packets.back().bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
    }
    return packets;
}

std::string commandBytes(const std::string& type, const std::string& text)
{
    return wmatest::utf16le(type) + std::string(2, '\0') + wmatest::utf16le(text) + std::string(2, '\0');
}

}  // namespace

TEST(WmaText, Utf8BecomesUtf16WithReplacementForMalformedInput)
{
    struct Case {
        std::string in;
        std::u16string out;
        std::size_t limit = std::u16string::npos;
    } cases[] = {
        {"Morning Show", u"Morning Show"},
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Grüße"},
        {"\xE6\x9D\xB1\xE4\xBA\xAC", u"東京"},
        {"\xF0\x9F\x8E\xB5", u"\U0001F3B5"},                    // a surrogate pair
        {"a\xFF" "b", u"a\uFFFDb"},                               // invalid byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                            // overlong '/'
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},                  // overlong NUL
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},                  // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},        // past U+10FFFF
        {"x\xE6\x9Dy", u"x\uFFFDy"},                              // truncated, text goes on
        {"end\xE6\x9D", u"end\uFFFD"},                            // truncated at the end
        {"ab\xF0\x9F\x8E\xB5", u"ab", 3},                         // a pair is not split by the limit
        {"ab\xF0\x9F\x8E\xB5" "c", u"ab\U0001F3B5", 4},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8ToUtf16(c.in, c.limit), c.out) << c.in;
    EXPECT_EQ(utf16leBytes(u"A\u6771", true), std::string("A\0\x71\x67\0\0", 6));
}

// Whole frames fill each packet: no padding in audio packets, and the bytes
// on the wire stay close to the bit rate at every offered rate (a fixed
// packet size nearly doubles 320 kbit/s).
//
// The sizes, worked out by hand from the bit rate and the packet layout:
//  - WMA v2 codes frames of 2048 samples; at 44100 Hz and R bit/s a frame
//    has floor(R / 8 x 2048 / 44100) bytes (the block align B);
//  - a packet has a 14-byte head (error correction 3, flags 2, padding
//    length 2, send time 4, duration 2, payload flags 1) and each frame in it
//    a 17-byte payload head (stream 1, object 1, offset 4, replicated length
//    1, replicated data 8, payload length 2);
//  - a packet holds as many whole frames as fit in about 3200 bytes, at
//    least 1 and at most 8: n = floor((3200 - 14) / (17 + B)), so its size
//    is 14 + n x (17 + B).
// For example 128 kbit/s: B = floor(743.04) = 743, n = floor(3186 / 760) = 4,
// size = 14 + 4 x 760 = 3054.
TEST(WmaWriter, PacketSizeFitsWholeFramesAtEveryOfferedRate)
{
    struct Expected {
        DWORD rate;
        std::size_t blockAlign, frames, packetSize;
    };
    const Expected table[] = {
        {32000, 185, 8, 1630},   // 3186 / 202 = 15.8, at most 8; 14 + 8 x 202
        {48000, 278, 8, 2374},   // 3186 / 295 = 10.8, at most 8; 14 + 8 x 295
        {64000, 371, 8, 3118},   // 3186 / 388 = 8.2;  14 + 8 x 388
        {96000, 557, 5, 2884},   // 3186 / 574 = 5.6;  14 + 5 x 574
        {128000, 743, 4, 3054},  // 3186 / 760 = 4.2;  14 + 4 x 760
        {160000, 928, 3, 2849},  // 3186 / 945 = 3.4;  14 + 3 x 945
        {192000, 1114, 2, 2276}, // 3186 / 1131 = 2.8; 14 + 2 x 1131
        {256000, 1486, 2, 3020}, // 3186 / 1503 = 2.1; 14 + 2 x 1503
        {320000, 1857, 1, 1888}, // 3186 / 1874 = 1.7; 14 + 1874
    };
    ASSERT_FALSE(wmaEncoderRates().empty());
    EXPECT_NE(std::find(wmaEncoderRates().begin(), wmaEncoderRates().end(), 128000u), wmaEncoderRates().end());
    for (DWORD rate : wmaEncoderRates()) {
        SCOPED_TRACE(rate);
        const auto e = std::find_if(std::begin(table), std::end(table), [&](const Expected& x) { return x.rate == rate; });
        ASSERT_NE(e, std::end(table)) << "a rate not worked out here";
        auto encoder = WmaEncoder::open(static_cast<int>(rate));
        ASSERT_TRUE(encoder);
        ASSERT_EQ(static_cast<std::size_t>(encoder->blockAlign()), e->blockAlign);
        EXPECT_EQ(asf::framesPerPacket(e->blockAlign), e->frames);
        EXPECT_EQ(asf::packetSizeFor(e->blockAlign), e->packetSize);
        EXPECT_LE(e->frames * 2048 * 1000 / 44100, 400u) << "packet too long in time";
        const double wireBytesPerSecond = double(e->packetSize + 12) * 44100.0 / (2048.0 * e->frames);
        EXPECT_LT(wireBytesPerSecond / (rate / 8.0), 1.12);

        // A packet of that many whole frames is full: it closes at once,
        // without padding.
        asf::Packetizer p(e->packetSize, 3100);
        std::vector<std::uint8_t> frame(e->blockAlign, 0x55);
        for (std::size_t i = 0; i < e->frames; ++i)
            ASSERT_TRUE(p.addAudio(frame.data(), e->blockAlign, 3100 + i * 46, 46));
        ASSERT_EQ(p.ready().size(), 1u) << "a packet of whole frames closes at once";
        const auto& bytes = p.ready().front().bytes;
        EXPECT_EQ(bytes.size(), e->packetSize);
        EXPECT_EQ(std::uint8_t(bytes[5]) | std::uint8_t(bytes[6]) << 8, 0) << "padding";
    }
}

class WmaStreamFile : public ::testing::TestWithParam<int> {};

TEST_P(WmaStreamFile, FfmpegReadsTitleToneTimingAndCaptions)
{
    const int bitrate = GetParam();
    fixtures::TempDir dir;
    const std::string title = "Gr\xC3\xBC\xC3\x9F" "e aus T\xC5\x8Dky\xC5\x8D \xF0\x9F\x8E\xB5";
    std::string longCaption;
    for (int i = 0; longCaption.size() < 5000; ++i)
        longCaption += "Track " + std::to_string(i) + " \xE2\x80\x93 \xE6\x9D\xB1\xE4\xBA\xAC; ";
    const std::vector<Caption> captions = {{0.0, "First"}, {1.5, "Artist \xE2\x80\x93 Song \xE2\x99\xAB"},
                                           {2.5, longCaption}};
    const Written w = writeStream(dir.file("live.asf"), bitrate, 4.0, title, captions);

    auto probe = fixtures::run({"ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_type,codec_name,sample_rate,channels:format_tags=title", "-of",
                                "default=nw=1", w.path},
                               30000);
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    EXPECT_NE(probe.out.find("codec_name=wmav2\ncodec_type=audio\nsample_rate=44100\nchannels=2"), std::string::npos)
        << probe.out;
    EXPECT_NE(probe.out.find("codec_type=data"), std::string::npos) << probe.out;
    EXPECT_NE(probe.out.find("TAG:title=" + title + "\n"), std::string::npos) << probe.out;
    EXPECT_TRUE(probe.err.empty()) << probe.err;

    // The tone comes back at its pitch and level.
    const auto pcm = fixtures::decode(w.path);
    EXPECT_NEAR(pcm.seconds(), 4.0, 0.15);
    const auto middle = pcm.sliceSeconds(0.5, 3.0);
    EXPECT_NEAR(fixtures::dominantPitch(middle), 1000.0, 5.0);
    EXPECT_NEAR(fixtures::rms(middle), 0.5 / std::sqrt(2.0), 0.03);
    EXPECT_TRUE(fixtures::findGaps(pcm, 0.01, 0.02, true).empty());

    // Every frame whole, and frame n at n x 2048 samples without drift.
    auto packets = fixtures::run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries",
                                  "packet=pts_time,size", "-of", "csv=p=0", w.path},
                                 30000);
    ASSERT_EQ(packets.exitCode, 0) << packets.err;
    std::istringstream lines(packets.out);
    std::string line;
    int n = 0;
    double lastPts = 0;
    while (std::getline(lines, line)) {
        double pts = 0;
        int size = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%d", &pts, &size), 2) << line;
        EXPECT_EQ(size, w.blockAlign);
        EXPECT_NEAR(pts, n * 2048.0 / 44100.0, 0.0011) << "frame " << n;
        lastPts = pts;
        ++n;
    }
    EXPECT_EQ(n, 4 * 44100 / 2048);  // whole frames; the rest waits for more samples
    EXPECT_GT(lastPts, 3.9);

    // Captions: type and text in UTF-16LE, at the time they were set; the
    // long one is reassembled from its fragments.
    auto data = fixtures::run(
        {"ffprobe", "-v", "error", "-select_streams", "d", "-show_packets", "-show_data", "-of", "default=nw=1", w.path},
        30000);
    ASSERT_EQ(data.exitCode, 0) << data.err;
    const auto found = dataPackets(data.out);
    ASSERT_EQ(found.size(), captions.size()) << data.out.substr(0, 2000);
    for (std::size_t i = 0; i < captions.size(); ++i) {
        EXPECT_EQ(found[i].bytes, commandBytes("CAPTION", captions[i].text)) << "caption " << i;
        EXPECT_NEAR(found[i].pts, captions[i].at + 2048.0 / 44100.0, 0.2) << "caption " << i;
    }
    if (w.packetSize < 6000) {
        EXPECT_GT(commandBytes("CAPTION", longCaption).size(), w.packetSize) << "the long caption must be split";
    }
}

// 32k: eight small frames per packet; 320k: one large frame per packet, so
// the long caption spans several packets.
INSTANTIATE_TEST_SUITE_P(Rates, WmaStreamFile, ::testing::Values(32000, 320000));
