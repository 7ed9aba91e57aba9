// The built-in decoders on FFmpeg: MPEG audio layers 1 to 3, Ogg Vorbis, WAV
// and AIFF. FFmpeg can read many more formats, but those belong to add-ons:
// a FLAC file plays here only when a FLAC add-on is loaded.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "Converter.h"
#include "Decoder.h"

namespace audio {

namespace {

// What FFmpeg may be used for here: container by demuxer name, then codec.
enum class Container { None, MpegAudio, Ogg, Wav, Aiff };

Container containerOf(const AVInputFormat* f)
{
    if (!f || !f->name) return Container::None;
    const std::string name = f->name;
    if (name == "mp3") return Container::MpegAudio;
    if (name == "ogg") return Container::Ogg;
    if (name == "wav") return Container::Wav;
    if (name == "aiff") return Container::Aiff;
    return Container::None;
}

bool isPcm(AVCodecID id)
{
    switch (id) {
    case AV_CODEC_ID_PCM_U8:
    case AV_CODEC_ID_PCM_S8:
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64LE:
    case AV_CODEC_ID_PCM_F64BE:
    case AV_CODEC_ID_PCM_ALAW:
    case AV_CODEC_ID_PCM_MULAW:
        return true;
    default:
        return false;
    }
}

bool codecAllowed(Container c, AVCodecID id)
{
    switch (c) {
    case Container::MpegAudio:
        return id == AV_CODEC_ID_MP1 || id == AV_CODEC_ID_MP2 || id == AV_CODEC_ID_MP3;
    case Container::Ogg:
        return id == AV_CODEC_ID_VORBIS;
    case Container::Wav:
        return isPcm(id) || id == AV_CODEC_ID_MP3 || id == AV_CODEC_ID_MP2;
    case Container::Aiff:
        return isPcm(id);
    case Container::None:
        break;
    }
    return false;
}

// The bytes the decoder reads: a file region or a memory region.
struct Input {
    int fd = -1;
    const std::uint8_t* mem = nullptr;
    std::int64_t start = 0;  // offset of the region
    std::int64_t size = 0;   // length of the region
    std::int64_t pos = 0;    // within the region

    ~Input()
    {
        if (fd >= 0) ::close(fd);
    }

    static int read(void* opaque, std::uint8_t* buf, int len)
    {
        auto* in = static_cast<Input*>(opaque);
        std::int64_t left = in->size - in->pos;
        if (left <= 0) return AVERROR_EOF;
        int n = int(std::min<std::int64_t>(len, left));
        if (in->mem) {
            std::memcpy(buf, in->mem + in->start + in->pos, std::size_t(n));
        } else {
            ssize_t got;
            do {
                got = ::pread(in->fd, buf, std::size_t(n), in->start + in->pos);
            } while (got < 0 && errno == EINTR);
            if (got < 0) return AVERROR(EIO);
            if (got == 0) return AVERROR_EOF;
            n = int(got);
        }
        in->pos += n;
        return n;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence)
    {
        auto* in = static_cast<Input*>(opaque);
        if (whence & AVSEEK_SIZE) return in->size;
        std::int64_t target;
        switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = in->pos + offset; break;
        case SEEK_END: target = in->size + offset; break;
        default: return AVERROR(EINVAL);
        }
        if (target < 0) return AVERROR(EINVAL);
        in->pos = std::min(target, in->size);
        return in->pos;
    }
};

class FfmpegDecoder final : public BufferedDecoder {
public:
    ~FfmpegDecoder() override
    {
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        avformat_close_input(&format_);
        if (io_) {
            av_freep(&io_->buffer);
            avio_context_free(&io_);
        }
    }

    // 0 on success, else the library's error code. notMine: the data is none
    // of the built-in formats.
    int open(const SourceSpec& src, bool& notMine)
    {
        notMine = false;
        input_ = std::make_unique<Input>();
        if (src.fromMemory) {
            if (!src.data) return BASS_ERROR_ILLPARAM;
            if (src.length == 0) return BASS_ERROR_ILLPARAM;
            input_->mem = src.data;
            input_->start = std::int64_t(src.offset);
            input_->size = std::int64_t(src.length);
        } else {
            int fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return BASS_ERROR_FILEOPEN;
            input_->fd = fd;
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return BASS_ERROR_FILEOPEN;
            const std::int64_t fileSize = st.st_size;
            if (std::int64_t(src.offset) > fileSize) return BASS_ERROR_FILEFORM;
            input_->start = std::int64_t(src.offset);
            std::int64_t rest = fileSize - input_->start;
            input_->size = src.length ? std::min<std::int64_t>(std::int64_t(src.length), rest) : rest;
        }
        if (input_->size <= 0) return BASS_ERROR_FILEFORM;

        const int bufSize = 32768;
        auto* buf = static_cast<std::uint8_t*>(av_malloc(bufSize));
        if (!buf) return BASS_ERROR_MEM;
        io_ = avio_alloc_context(buf, bufSize, 0, input_.get(), &Input::read, nullptr, &Input::seek);
        if (!io_) {
            av_free(buf);
            return BASS_ERROR_MEM;
        }

        // Probe by content alone: no file name, so that an extension cannot
        // talk FFmpeg into reading random bytes as MPEG audio.
        const AVInputFormat* fmt = nullptr;
        int score = av_probe_input_buffer2(io_, &fmt, "", nullptr, 0, 0);
        if (score < 0 || !fmt) {
            notMine = true;
            return BASS_ERROR_FILEFORM;
        }
        container_ = containerOf(fmt);
        // MPEG audio has no header: demand a run of frames, as FFmpeg itself
        // does before trusting the content.
        const int needed = container_ == Container::MpegAudio ? AVPROBE_SCORE_EXTENSION / 2 : AVPROBE_SCORE_RETRY;
        if (container_ == Container::None || score < needed) {
            notMine = true;
            return BASS_ERROR_FILEFORM;
        }

        format_ = avformat_alloc_context();
        if (!format_) return BASS_ERROR_MEM;
        format_->pb = io_;
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
        if (avformat_open_input(&format_, "", fmt, nullptr) < 0) {
            // avformat_open_input frees the context on failure.
            format_ = nullptr;
            return BASS_ERROR_FILEFORM;
        }
        if (avformat_find_stream_info(format_, nullptr) < 0) return BASS_ERROR_FILEFORM;
        streamIndex_ = av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (streamIndex_ < 0) return BASS_ERROR_FILEFORM;
        for (unsigned i = 0; i < format_->nb_streams; ++i)
            if (int(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;
        AVCodecParameters* par = format_->streams[streamIndex_]->codecpar;
        if (!codecAllowed(container_, par->codec_id)) {
            // A known container with a codec of its own (Ogg Opus, Ogg FLAC,
            // compressed WAV): maybe an add-on knows it.
            notMine = true;
            return container_ == Container::Wav || container_ == Container::Aiff ? BASS_ERROR_CODEC
                                                                                  : BASS_ERROR_FILEFORM;
        }
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        if (!codec) return BASS_ERROR_CODEC;
        codec_ = avcodec_alloc_context3(codec);
        if (!codec_) return BASS_ERROR_MEM;
        if (avcodec_parameters_to_context(codec_, par) < 0) return BASS_ERROR_FILEFORM;
        codec_->pkt_timebase = format_->streams[streamIndex_]->time_base;
        if (avcodec_open2(codec_, codec, nullptr) < 0) return BASS_ERROR_CODEC;
        packet_ = av_packet_alloc();
        frame_ = av_frame_alloc();
        if (!packet_ || !frame_) return BASS_ERROR_MEM;
        name_ = std::string(fmt->name) + "/" + codec->name;

        // Decode up to the first samples: a file that holds nothing playable
        // fails here instead of playing as silence of no length.
        if (!decodeFirstSamples()) return BASS_ERROR_FILEFORM;
        return 0;
    }

    std::string describe() const override { return name_; }

private:
    // Decodes one packet's worth (or drains at the end) into pending_.
    void decodeMore() override
    {
        if (ended_) return;
        if (!draining_) {
            int rc = av_read_frame(format_, packet_);
            if (rc < 0) {
                // End of data, or a read error: either way the end.
                draining_ = true;
                avcodec_send_packet(codec_, nullptr);
            } else {
                if (packet_->stream_index == streamIndex_) {
                    rc = avcodec_send_packet(codec_, packet_);
                    if (rc < 0 && rc != AVERROR(EAGAIN)) {
                        // A damaged packet: skip it, unless damage is all there is.
                        if (++badPackets_ > 64) {
                            draining_ = true;
                            avcodec_send_packet(codec_, nullptr);
                        }
                    } else {
                        badPackets_ = 0;
                    }
                }
                av_packet_unref(packet_);
            }
        }
        for (;;) {
            int rc = avcodec_receive_frame(codec_, frame_);
            if (rc == AVERROR(EAGAIN)) break;
            if (rc < 0) {
                if (draining_ || rc == AVERROR_EOF) {
                    // Everything the decoder held has come out.
                    finish();
                } else if (++badPackets_ > 64) {
                    // The decoder keeps failing: damage is all there is.
                    draining_ = true;
                    avcodec_send_packet(codec_, nullptr);
                    continue;
                }
                break;
            }
            if (!converterReady_ || frame_->sample_rate != inRate_ || frame_->format != inFormat_ ||
                av_channel_layout_compare(&frame_->ch_layout, &inLayout_) != 0) {
                // First frame, or the stream changed its format midway (chained
                // Ogg, a broadcast recording): drain and start anew.
                if (converterReady_) converter_.convert(nullptr, 0, pending_);
                av_channel_layout_uninit(&inLayout_);
                av_channel_layout_copy(&inLayout_, &frame_->ch_layout);
                inRate_ = frame_->sample_rate;
                inFormat_ = frame_->format;
                converterReady_ = converter_.init(frame_->ch_layout, AVSampleFormat(frame_->format), frame_->sample_rate);
                if (!converterReady_) {
                    av_frame_unref(frame_);
                    finish();
                    break;
                }
            }
            converter_.convert(frame_->extended_data, frame_->nb_samples, pending_);
            av_frame_unref(frame_);
        }
    }

    void finish()
    {
        if (ended_) return;
        if (converterReady_) converter_.convert(nullptr, 0, pending_);
        ended_ = true;
    }

    std::unique_ptr<Input> input_;
    AVIOContext* io_ = nullptr;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int streamIndex_ = -1;
    Container container_ = Container::None;
    std::string name_;

    Converter converter_;
    bool converterReady_ = false;
    AVChannelLayout inLayout_{};
    int inRate_ = 0;
    int inFormat_ = -1;

    bool draining_ = false;
    int badPackets_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> openBuiltinDecoder(const SourceSpec& source, int& error, bool& notMine)
{
    static const bool quiet = [] {
        // FFmpeg's complaints about damaged input are not ours to print;
        // whoever set a level of their own keeps it.
        if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_FATAL);
        return true;
    }();
    (void)quiet;
    auto d = std::make_unique<FfmpegDecoder>();
    error = d->open(source, notMine);
    if (error != 0) return nullptr;
    return d;
}

}  // namespace audio
