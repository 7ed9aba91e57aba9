// Writer of a live ASF stream: the header (file properties, content
// description, one WMA v2 audio stream and optionally one script-command
// stream) and fixed-size data packets with multiple payloads.
//
// Layout facts: ASF 1.2 (top-level header and data objects), the Windows
// Media script-stream conventions, and what FFmpeg's and VLC's demuxers
// accept. All integers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace audio::asf {

using Guid = std::array<std::uint8_t, 16>;

// GUIDs in their wire order (first three groups little-endian).
Guid randomGuid();

extern const Guid kHeaderObject;
extern const Guid kDataObject;
extern const Guid kFilePropertiesObject;
extern const Guid kStreamPropertiesObject;
extern const Guid kHeaderExtensionObject;
extern const Guid kReserved1;
extern const Guid kContentDescriptionObject;
extern const Guid kExtendedContentDescriptionObject;
extern const Guid kAudioMedia;
extern const Guid kCommandMedia;
extern const Guid kAudioSpread;
extern const Guid kNoErrorCorrection;

constexpr std::uint16_t kAudioStream = 1;
constexpr std::uint16_t kCommandStream = 2;
constexpr std::size_t kDataObjectHeadSize = 50;

// Fixed bytes of a data packet: error correction (3), length-type and
// property flags (2), padding length (2), send time (4), duration (2),
// payload flags (1).
constexpr std::size_t kPacketHeadSize = 14;
// Fixed bytes of one payload: stream, object number, offset (4),
// replicated-data length, replicated data (8), payload length (2).
constexpr std::size_t kPayloadHeadSize = 17;
constexpr std::size_t kMaxPayloadsPerPacket = 63;

// Audio frames per data packet for an encoder's block align, and the packet
// size that holds exactly that many whole frames (so that a packet of audio
// carries no padding). Packets stay near 3 KB and at most 8 frames long
// (about 370 ms at 44.1 kHz).
std::size_t framesPerPacket(std::size_t blockAlign);
std::size_t packetSizeFor(std::size_t blockAlign);

struct HeaderInfo {
    Guid fileId{};
    std::uint32_t packetSize = 0;
    std::uint32_t prerollMs = 3100;
    std::uint32_t bitrate = 0;          // bits per second of the audio
    std::uint16_t channels = 2;
    std::uint32_t sampleRate = 44100;
    std::uint16_t blockAlign = 0;
    std::vector<std::uint8_t> extradata;  // the encoder's (10 bytes for WMA v2)
    bool commandStream = true;
    // Content description, UTF-16 without terminators; empty ones are left out.
    std::u16string title, author, copyright, description, rating;
    // Further name/value text attributes (extended content description).
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
};

// The Header Object followed by the 50-byte head of a Data Object of
// unknown size: what a client needs before the first data packet.
std::string buildHeader(const HeaderInfo& info);

// One script command as a media object of the command stream: type, NUL,
// command, NUL, all UTF-16LE.
std::string commandObject(std::u16string_view type, std::u16string_view command);

struct Packet {
    std::string bytes;            // exactly the packet size
    std::uint32_t sendMs = 0;     // without preroll
    std::uint32_t durationMs = 0;
};

// Packs media objects into fixed-size data packets. Audio frames are never
// split; a command object is split into fragments when it does not fit.
// Presentation times are in ms and include the preroll. Not thread-safe.
class Packetizer {
public:
    Packetizer(std::size_t packetSize, std::uint32_t prerollMs);

    // A whole audio frame; durationMs is its playing time. Returns false
    // (and adds nothing) if the frame cannot fit in any packet.
    bool addAudio(const std::uint8_t* data, std::size_t size, std::uint32_t presentationMs,
                  std::uint32_t durationMs);
    void addCommand(std::string_view object, std::uint32_t presentationMs);
    // Closes the packet being filled, padding it, if it holds anything.
    void flush();

    // Finished packets, oldest first; the caller takes them.
    std::deque<Packet>& ready() { return ready_; }
    std::size_t packetSize() const { return size_; }

private:
    void addPayload(std::uint16_t stream, std::uint8_t objectNumber, std::uint32_t offset,
                    std::uint32_t objectSize, std::uint32_t presentationMs, const char* data,
                    std::size_t size, std::uint32_t endMs);
    void closePacket();
    std::size_t room() const { return size_ - used_; }

    std::size_t size_;
    std::uint32_t preroll_;
    std::string current_;
    std::size_t used_ = kPacketHeadSize;
    std::size_t payloads_ = 0;
    std::uint32_t firstMs_ = 0;
    std::uint32_t endMs_ = 0;
    std::uint8_t audioObject_ = 0;
    std::uint8_t commandObject_ = 0;
    std::deque<Packet> ready_;
};

}  // namespace audio::asf
