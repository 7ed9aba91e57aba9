// Decoders: a file (or a region of memory) in, 44100 Hz stereo signed 16-bit
// samples out, whatever the source holds.
//
// The built-in set (MPEG audio layers 1 to 3, Ogg Vorbis, WAV, AIFF) comes
// from FFmpeg; every other format from a decoder add-on, tried in load order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../AudioLibrary.h"

namespace audio {

class PluginHost;

constexpr int kOutputRate = 44100;
constexpr int kOutputChannels = 2;
constexpr int kFrameBytes = kOutputChannels * 2;

// Where a stream's data comes from.
struct SourceSpec {
    bool fromMemory = false;
    std::string path;                  // when !fromMemory
    const std::uint8_t* data = nullptr;  // when fromMemory (owned by the caller)
    QWORD offset = 0;
    QWORD length = 0;                  // 0 = to the end
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Fills out with up to maxFrames frames (interleaved stereo s16); returns
    // the frames written, 0 at the end of the data. Damage ends the data.
    virtual std::size_t read(std::int16_t* out, std::size_t maxFrames) = 0;
    // A short name of what decodes, for diagnostics ("mp3", "add-on bassflac.so").
    virtual std::string describe() const = 0;
};

// A decoder that converts in blocks: decodeMore() appends converted samples
// to pending_ (or sets ended_), and read() hands them out.
class BufferedDecoder : public Decoder {
public:
    std::size_t read(std::int16_t* out, std::size_t maxFrames) override;

protected:
    // How far read() decodes ahead when it runs out (about half a second).
    static constexpr std::size_t kDecodeBatchFrames = 22050;
    // Decodes one block (or drains at the end) into pending_.
    virtual void decodeMore() = 0;
    // Decodes up to the first samples; false when the data holds none.
    bool decodeFirstSamples();

    std::vector<std::int16_t> pending_;
    std::size_t readPos_ = 0;
    bool ended_ = false;
};

// Opens a decoder for the source: the built-in set first, then each loaded
// add-on in load order. On failure returns nullptr and sets 'error' to the
// library's code: BASS_ERROR_FILEOPEN (cannot be read), BASS_ERROR_FILEFORM
// (not a format anyone here decodes, or unusable), BASS_ERROR_CODEC (a
// built-in container holding a codec nobody here decodes), BASS_ERROR_MEM.
// A decoder that opens has already produced its first samples, so a file
// whose header looks right but holds nothing playable fails here.
std::unique_ptr<Decoder> openDecoder(const SourceSpec& source, PluginHost& plugins, int& error);

// FFmpeg's part alone (nullptr and 'error' as above; notMine is set when the
// data is none of the built-in formats, so that add-ons get their turn).
std::unique_ptr<Decoder> openBuiltinDecoder(const SourceSpec& source, int& error, bool& notMine);

}  // namespace audio
