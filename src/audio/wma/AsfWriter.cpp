/*
 * Serializes a live ASF stream: buildHeader emits the header object and the head of a data object
 * of unknown length, and Packetizer packs audio frames and script commands into fixed-size data
 * packets. Both write through Bytes, a little-endian appender that can patch a field after later
 * bytes are written. An object is opened with begin(), which leaves a zero size, and end() fills
 * in that size. packetSizeFor picks a packet size that whole frames fill exactly, and that size
 * must be passed both to HeaderInfo and to the Packetizer. A caller adds media objects, then takes
 * finished packets from ready(), and calls flush() to emit a packet that is still partly filled.
 */
#include "AsfWriter.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "Utf16.h"

namespace audio::asf {

const Guid kHeaderObject = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Guid kDataObject = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Guid kFilePropertiesObject = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                    0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Guid kStreamPropertiesObject = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                                      0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Guid kHeaderExtensionObject = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Guid kReserved1 = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11,
                         0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const Guid kContentDescriptionObject = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                        0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Guid kExtendedContentDescriptionObject = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                                0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
const Guid kAudioMedia = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                          0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
const Guid kCommandMedia = {0xC0, 0xCF, 0xDA, 0x59, 0xE6, 0x59, 0xD0, 0x11,
                            0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6};
const Guid kAudioSpread = {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11,
                           0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20};
const Guid kNoErrorCorrection = {0x00, 0x57, 0xFB, 0x20, 0x55, 0x5B, 0xCF, 0x11,
                                 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

namespace {

// Little-endian byte writer with back-patching of object sizes.
class Bytes {
public:
    explicit Bytes(std::string& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v)
    {
        u8(v & 0xFF);
        u8(v >> 8);
    }
    void u32(std::uint32_t v)
    {
        // Little-endian by composition: u32(0x11223344) writes the bytes 44 33 22 11.
        u16(v & 0xFFFF);
        u16(v >> 16);
    }
    void u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void guid(const Guid& g) { out_.append(reinterpret_cast<const char*>(g.data()), g.size()); }
    void raw(std::string_view s) { out_.append(s); }
    std::size_t pos() const { return out_.size(); }
    void patch32(std::size_t at, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    void patch64(std::size_t at, std::uint64_t v)
    {
        patch32(at, static_cast<std::uint32_t>(v));
        patch32(at + 4, static_cast<std::uint32_t>(v >> 32));
    }
    // Starts an object: GUID and a size to be patched by end().
    std::size_t begin(const Guid& g)
    {
        std::size_t start = pos();
        guid(g);
        // The size sits at start+16, right after the GUID. end() overwrites it with the object's
        // total length, GUID and size field included, so an object with 10 content bytes gets 34.
        u64(0);
        return start;
    }
    void end(std::size_t start) { patch64(start + 16, pos() - start); }

private:
    std::string& out_;
};

std::string wide(std::u16string_view s, bool withNul) { return wma::utf16leBytes(s, withNul); }

// A content-description string: empty stays empty (length 0), any other
// carries its terminator.
std::string described(std::u16string_view s) { return s.empty() ? std::string() : wide(s, true); }

}  // namespace

Guid randomGuid()
{
    // One generator per thread, seeded once, so concurrent callers share no generator state.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    Guid g{};
    for (auto& b : g) b = static_cast<std::uint8_t>(rng());
    g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);  // version 4 (Data3 high nibble)
    g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);  // variant
    return g;
}

std::size_t framesPerPacket(std::size_t blockAlign)
{
    constexpr std::size_t kTarget = 3200;
    constexpr std::size_t kMaxFrames = 8;
    const std::size_t perFrame = kPayloadHeadSize + blockAlign;
    // Example: blockAlign 743 gives perFrame 760 and (3200 - 14) / 760 = 4 frames. blockAlign 100
    // gives 27, which is clamped to 8, and blockAlign 4000 gives 0, which is raised to 1.
    std::size_t n = kTarget > kPacketHeadSize ? (kTarget - kPacketHeadSize) / perFrame : 0;
    return std::clamp<std::size_t>(n, 1, kMaxFrames);
}

std::size_t packetSizeFor(std::size_t blockAlign)
{
    // Holds exactly framesPerPacket whole frames with their payload heads. For blockAlign 743 that
    // is 14 + 4 * 760 = 3054, which addAudio fills without padding.
    return kPacketHeadSize + framesPerPacket(blockAlign) * (kPayloadHeadSize + blockAlign);
}

std::string buildHeader(const HeaderInfo& h)
{
    std::string out;
    Bytes b(out);
    const std::size_t header = b.begin(kHeaderObject);
    // The child count is known only after the optional objects are written, so a zero is written
    // here and patched once the header ends.
    const std::size_t countAt = b.pos();
    b.u32(0);
    b.u8(0x01);
    b.u8(0x02);
    std::uint32_t children = 0;

    // File properties: a broadcast of unknown length, fixed packet size.
    {
        auto o = b.begin(kFilePropertiesObject);
        b.guid(h.fileId);
        b.u64(0);  // file size
        b.u64(0);  // creation date
        b.u64(0);  // data packets
        b.u64(0);  // play duration
        b.u64(0);  // send duration
        b.u64(h.prerollMs);
        b.u32(0x01);  // broadcast, not seekable
        b.u32(h.packetSize);
        b.u32(h.packetSize);
        b.u32(h.bitrate);
        b.end(o);
        ++children;
    }
    // Header extension, empty.
    {
        auto o = b.begin(kHeaderExtensionObject);
        b.guid(kReserved1);
        b.u16(6);
        b.u32(0);
        b.end(o);
        ++children;
    }
    // Content description.
    {
        const std::string parts[5] = {described(h.title), described(h.author), described(h.copyright),
                                      described(h.description), described(h.rating)};
        auto o = b.begin(kContentDescriptionObject);
        // Five length words come first, then the five strings in the same order. An empty string
        // has length 0 and adds no bytes.
        for (const auto& p : parts) b.u16(static_cast<std::uint16_t>(std::min<std::size_t>(p.size(), 0xFFFF)));
        for (const auto& p : parts) b.raw(std::string_view(p).substr(0, 0xFFFF));
        b.end(o);
        ++children;
    }
    if (!h.attributes.empty()) {
        auto o = b.begin(kExtendedContentDescriptionObject);
        // The count is capped at 0xFFFF and the loop stops after that many entries, so the count
        // written matches the entries that follow.
        b.u16(static_cast<std::uint16_t>(std::min<std::size_t>(h.attributes.size(), 0xFFFF)));
        std::size_t n = 0;
        for (const auto& [name, value] : h.attributes) {
            if (++n > 0xFFFF) break;
            const std::string nb = wide(name, true).substr(0, 0xFFFE);
            const std::string vb = wide(value, true).substr(0, 0xFFFE);
            b.u16(static_cast<std::uint16_t>(nb.size()));
            b.raw(nb);
            b.u16(0);  // value type: text
            b.u16(static_cast<std::uint16_t>(vb.size()));
            b.raw(vb);
        }
        b.end(o);
        ++children;
    }
    // The audio stream: WMA v2 with a one-packet audio spread.
    {
        auto o = b.begin(kStreamPropertiesObject);
        b.guid(kAudioMedia);
        b.guid(kAudioSpread);
        b.u64(0);  // time offset
        // The 18 is the WAVEFORMATEX fields written below, before the extradata. The 8 is the
        // audio-spread data at the end of this object (1 + 2 + 2 + 2 + 1 bytes).
        b.u32(static_cast<std::uint32_t>(18 + h.extradata.size()));
        b.u32(8);
        b.u16(kAudioStream);
        b.u32(0);
        // WAVEFORMATEX
        b.u16(0x0161);
        b.u16(h.channels);
        b.u32(h.sampleRate);
        b.u32(h.bitrate / 8);
        b.u16(h.blockAlign);
        b.u16(16);
        b.u16(static_cast<std::uint16_t>(h.extradata.size()));
        for (auto x : h.extradata) b.u8(x);
        // audio spread: span 1, virtual packet and chunk = one frame, silence 1 byte
        b.u8(1);
        b.u16(h.blockAlign);
        b.u16(h.blockAlign);
        b.u16(1);
        b.u8(0);
        b.end(o);
        ++children;
    }
    if (h.commandStream) {
        auto o = b.begin(kStreamPropertiesObject);
        b.guid(kCommandMedia);
        b.guid(kNoErrorCorrection);
        b.u64(0);
        b.u32(0);
        b.u32(0);
        b.u16(kCommandStream);
        b.u32(0);
        b.end(o);
        ++children;
    }
    // The header object's size ends here, so the data object head written next is outside it.
    b.end(header);
    b.patch32(countAt, children);

    // Data object head of a live stream: size 50, packet count unknown.
    b.guid(kDataObject);
    // The size covers only this head: 16 GUID + 8 size + 16 file id + 8 packet count + 2 bytes =
    // 50.
    b.u64(kDataObjectHeadSize);
    b.guid(h.fileId);
    b.u64(0);
    b.u8(0x01);
    b.u8(0x01);
    return out;
}

std::string commandObject(std::u16string_view type, std::u16string_view command)
{
    return wide(type, true) + wide(command, true);
}

Packetizer::Packetizer(std::size_t packetSize, std::uint32_t prerollMs) : size_(packetSize), preroll_(prerollMs)
{
    // The lower bound means a fresh packet always has room for a payload head plus one byte, which
    // addCommand relies on to make progress.
    if (packetSize < kPacketHeadSize + kPayloadHeadSize + 1 || packetSize > 65536)
        throw std::invalid_argument("ASF packet size out of range");
    current_.reserve(size_);
    // A blank 14-byte packet head that closePacket fills in once the payloads are known.
    current_.assign(kPacketHeadSize, '\0');
}

bool Packetizer::addAudio(const std::uint8_t* data, std::size_t size, std::uint32_t presentationMs,
                          std::uint32_t durationMs)
{
    const std::size_t need = kPayloadHeadSize + size;
    // Checked against an empty packet: a frame that could not fit even there is refused before
    // anything changes.
    if (kPacketHeadSize + need > size_) return false;
    // After this close the packet is empty, and the check above guarantees the frame fits.
    if (payloads_ > 0 && (need > room() || payloads_ >= kMaxPayloadsPerPacket)) closePacket();
    // Each frame is a whole object at offset 0. audioObject_ is 8 bits and wraps after 256 frames.
    addPayload(kAudioStream, audioObject_++, 0, static_cast<std::uint32_t>(size), presentationMs,
               reinterpret_cast<const char*>(data), size, presentationMs + durationMs);
    // A packet that cannot take another payload byte is closed at once. With 3054-byte packets and
    // 743-byte frames, room is 0 after the fourth frame, and the packet closes with no padding.
    if (room() < kPayloadHeadSize + 1) closePacket();
    return true;
}

void Packetizer::addCommand(std::string_view object, std::uint32_t presentationMs)
{
    const std::uint8_t number = commandObject_++;
    const auto total = static_cast<std::uint32_t>(object.size());
    std::size_t offset = 0;
    // A do-while, so an empty object still produces one zero-length payload.
    do {
        // Closing whenever room is below one payload head plus a byte keeps each piece at least 1
        // byte while data remains, so the loop always advances.
        if (payloads_ >= kMaxPayloadsPerPacket || room() < kPayloadHeadSize + 1) closePacket();
        const std::size_t piece = std::min(room() - kPayloadHeadSize, object.size() - offset);
        // Every fragment carries the same object number, its offset into the object and the
        // object's total size, so a reader can reassemble it. The end time equals the presentation
        // time because a command has no playing time.
        addPayload(kCommandStream, number, static_cast<std::uint32_t>(offset), total, presentationMs,
                   object.data() + offset, piece, presentationMs);
        offset += piece;
    } while (offset < object.size());
    if (room() < kPayloadHeadSize + 1) closePacket();
}

void Packetizer::addPayload(std::uint16_t stream, std::uint8_t objectNumber, std::uint32_t offset,
                            std::uint32_t objectSize, std::uint32_t presentationMs, const char* data,
                            std::size_t size, std::uint32_t endMs)
{
    // Times are 32-bit milliseconds that wrap (after 49.7 days): compare
    // them by their difference.
    if (payloads_ == 0) {
        firstMs_ = presentationMs;
        endMs_ = endMs;
    } else {
        // Example: with firstMs_ = 4294967000 and presentationMs = 100, the 32-bit difference is
        // 396, which is positive as a signed value, so 100 counts as later and firstMs_ is kept.
        if (static_cast<std::int32_t>(presentationMs - firstMs_) < 0) firstMs_ = presentationMs;
        if (static_cast<std::int32_t>(endMs - endMs_) > 0) endMs_ = endMs;
    }
    Bytes b(current_);
    b.u8(static_cast<std::uint8_t>(0x80 | stream));  // key frame
    b.u8(objectNumber);
    b.u32(offset);
    // The replicated data is 8 bytes: the whole object's size and its presentation time.
    b.u8(8);
    b.u32(objectSize);
    b.u32(presentationMs);
    b.u16(static_cast<std::uint16_t>(size));
    b.raw(std::string_view(data, size));
    used_ += kPayloadHeadSize + size;
    ++payloads_;
}

void Packetizer::closePacket()
{
    if (payloads_ == 0) return;
    const std::size_t padding = size_ - used_;
    const std::uint32_t send = firstMs_ - preroll_;  // presentation times include the preroll
    const auto span = static_cast<std::int32_t>(endMs_ - firstMs_);
    // The span runs from the earliest start to the latest end among the payloads, clamped to the
    // 16-bit field. Two 93 ms frames at 5000 and 5093 ms give 186.
    const std::uint32_t duration = std::clamp<std::int32_t>(span, 0, 0xFFFF);
    current_[0] = static_cast<char>(0x82);  // error correction data present, 2 bytes
    current_[1] = 0;
    current_[2] = 0;
    current_[3] = 0x11;                     // multiple payloads, padding length as WORD
    current_[4] = 0x5D;                     // property flags (see header)
    auto put = [&](std::size_t at, std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i) current_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // Offsets follow kPacketHeadSize's field order: padding length at 5, send time at 7 and
    // duration at 11.
    put(5, static_cast<std::uint32_t>(padding), 2);
    put(7, send, 4);
    put(11, duration, 2);
    // payloads_ never exceeds kMaxPayloadsPerPacket (63), so the count fits in the low six bits of
    // this byte.
    current_[13] = static_cast<char>(0x80 | payloads_);  // WORD payload lengths
    // Zero padding brings the packet to exactly size_ bytes.
    current_.append(padding, '\0');
    ready_.push_back(Packet{std::move(current_), send, duration});
    // The moved-from buffer is replaced, and it gets a new blank head so the next packet starts
    // with the same layout.
    current_ = std::string();
    current_.reserve(size_);
    current_.assign(kPacketHeadSize, '\0');
    used_ = kPacketHeadSize;
    payloads_ = 0;
}

// closePacket returns at once when no payload was added, so flushing never emits an empty packet.
void Packetizer::flush() { closePacket(); }

}  // namespace audio::asf
