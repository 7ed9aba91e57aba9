/*
 * Runs a poll-driven HTTP server on one thread; it encodes the caller's PCM, packs it into ASF
 * packets and releases them to listeners at playing speed. write and setTag run on the caller's
 * thread. They feed the encoder and packetizer, wrap each packet once as a shared Wire and append
 * it to pending_ under mutex_, pausing on roomCv_ when too far ahead. The server thread in run
 * releases pending packets as the playhead, measured from anchor_, reaches their send time. It
 * keeps a short history for newcomers and moves each connection through Head, Stream and Linger.
 * close sets closing_ and joins the thread, which calls closeOut to end streams and close sockets.
 */
#include "WmaBroadcast.h"

#include "../net/PortUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "HttpRequest.h"
#include "Utf16.h"

namespace audio::wma {

// A block of bytes ready to go out, shared by every client that gets it:
// framed clients send all of it, raw-ASF clients from rawOffset on.
struct WmaBroadcast::Wire {
    std::string bytes;
    // Where raw ASF starts in bytes: past the 12 framing bytes for packets and the header, and at
    // the very end for the end marker, so raw clients never receive that marker.
    std::size_t rawOffset = 0;
    // Release time on the playhead clock. sendMs + durationMs also pushes pendingEndMs_ forward.
    std::uint32_t sendMs = 0;
    std::uint32_t durationMs = 0;
};

struct WmaBroadcast::Conn {
    // Head reads the request; Stream receives packets; Linger sends a final answer until the peer
    // closes or deadline passes.
    enum class State { Head, Stream, Linger };
    struct Segment {
        // offset is the next unsent byte of wire. The shared pointer keeps the bytes alive while
        // any queue holds them.
        WireRef wire;
        std::size_t offset = 0;
    };

    int fd = -1;
    std::string address;
    State state = State::Head;
    HttpRequestReader reader;
    // In Head the request time limit, in Linger the linger limit; run ignores it in Stream.
    Clock::time_point deadline{};
    std::deque<Segment> out;
    // The sum of unsent bytes across out. enqueue and flush keep it in step, and dropIfBehind
    // reads it.
    std::size_t outBytes = 0;
    bool framed = false;
    bool announced = false;  // counted as a client, connect notice given
    // Set once SHUT_WR has been sent, so shutdown happens only once.
    bool writeShut = false;
    // The peer's end was seen while our answer was still queued; flush marks the connection dead
    // once the queue drains.
    bool peerDone = false;
    // Dead connections are closed and removed at the next pass of run's loop, not at once, so
    // pointers held during a round stay valid.
    bool dead = false;
};

namespace {

using std::chrono::milliseconds;

// 1 + 1 + 2 + 4 + 1 + 1 + 2 bytes, as chunk writes them.
constexpr std::size_t kFrameHead = 12;  // $H / $D framing

// Little-endian, low byte first.
void put16(std::string& s, std::uint32_t v)
{
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put32(std::string& s, std::uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// $H or $D: '$', type, length, location id, incarnation, flags, length
// again (both lengths count the 8 bytes after the first one).
std::string chunk(char type, std::uint32_t location, std::uint8_t flags, std::string_view payload)
{
    // A 100-byte payload gives length 108 in both fields and 120 bytes in all.
    std::string s;
    s.reserve(kFrameHead + payload.size());
    const auto length = static_cast<std::uint32_t>(payload.size() + 8);
    s.push_back('$');
    s.push_back(type);
    put16(s, length);
    put32(s, location);
    s.push_back(0);
    s.push_back(static_cast<char>(flags));
    put16(s, length);
    s.append(payload);
    return s;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// The extra 1 ms rounds up, so poll never wakes just before the deadline and spins. The 1000 ms
// cap keeps the loop checking at least once a second.
int msUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now)
{
    if (when <= now) return 0;
    auto ms = std::chrono::duration_cast<milliseconds>(when - now).count() + 1;
    return static_cast<int>(std::min<long long>(ms, 1000));
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// One generator per thread, seeded once from random_device.
std::uint32_t randomId()
{
    static thread_local std::mt19937 rng{std::random_device{}()};
    return rng();
}

// Sets fd to -1 so that a second call does nothing.
void closeFd(int& fd)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// IPv4-mapped IPv6 addresses are shown as plain IPv4 with the port; IPv6 is bracketed. An unknown
// family or a too-short length gives "?".
std::string addressText(const void* addr, unsigned length)
{
    char host[INET6_ADDRSTRLEN] = "?";
    const auto* sa = static_cast<const sockaddr*>(addr);
    if (sa->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* in = static_cast<const sockaddr_in*>(addr);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (sa->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        const auto* in6 = static_cast<const sockaddr_in6*>(addr);
        const int port = ntohs(in6->sin6_port);
        // The IPv4 address sits in the last 4 of the 16 bytes.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, host, sizeof host);
            return std::string(host) + ":" + std::to_string(port);
        }
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

// ---------------------------------------------------------------- opening

WmaBroadcast::WmaBroadcast(const BroadcastConfig& config) : config_(config) {}

// The encoder comes first because packet size and wire rate depend on its block alignment; the
// listener and wake fd come next, and the thread is started last. The lambda holds a shared_ptr,
// so the object outlives the thread's run. Any failure returns null with *error set.
std::shared_ptr<WmaBroadcast> WmaBroadcast::open(const BroadcastConfig& config, int* error, std::string* detail)
{
    std::shared_ptr<WmaBroadcast> b(new WmaBroadcast(config));
    std::string why;
    b->encoder_ = WmaEncoder::open(config.bitrate, &why);
    if (!b->encoder_) {
        std::fprintf(stderr, "wma: %s\n", why.c_str());
        if (detail) *detail = why;
        *error = BASS_ERROR_WMA_CODEC;
        return nullptr;
    }
    // The same blockAlign sets both the packet size and the frames per packet, so one packet holds
    // a whole number of frames.
    const std::size_t blockAlign = static_cast<std::size_t>(b->encoder_->blockAlign());
    b->packetSize_ = asf::packetSizeFor(blockAlign);
    const double packetsPerSecond =
        double(WmaEncoder::kRate) / (double(b->encoder_->frameSamples()) * asf::framesPerPacket(blockAlign));
    // Packets per second is samples per second over samples per packet; each packet costs
    // packetSize_ plus 12 framing bytes on the wire.
    b->wireBytesPerSecond_ = static_cast<std::size_t>((b->packetSize_ + kFrameHead) * packetsPerSecond);
    // The wire bytes in kDropAfterMs. dropIfBehind drops a listener whose unsent backlog exceeds
    // this.
    b->dropLimitBytes_ = b->wireBytesPerSecond_ * kDropAfterMs / 1000;
    b->packetizer_ = std::make_unique<asf::Packetizer>(b->packetSize_, kPrerollMs);
    b->fileId_ = asf::randomGuid();
    // Every timestamp is offset by the configured start time, converted to samples.
    b->startSamples_ = std::uint64_t(config.startMs) * WmaEncoder::kRate / 1000;

    // On failure, listen has already set *error and closed its socket.
    if (!b->listen(error, detail)) return nullptr;
    b->wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (b->wakeFd_ < 0) {
        *error = BASS_ERROR_MEM;
        return nullptr;
    }
    // The thread starts only after every field it reads is set.
    b->thread_ = std::thread([self = b] { self->run(); });
    // Stored here as well as at the top of run, so close sees the id whichever assignment happens
    // first.
    b->serverThreadId_ = b->thread_.get_id();
    return b;
}

// Tries one dual-stack IPv6 socket first and falls back to IPv4 only when IPv6 socket creation or
// binding fails for a reason other than port in use or access denied. port_ comes from
// getsockname, so it holds the port actually bound.
bool WmaBroadcast::listen(int* error, std::string* detail)
{
    auto failWith = [&](int fd, const char* what) {
        // errno is saved first because fprintf, close and portListener may change it.
        const int cause = errno;
        std::fprintf(stderr, "wma: cannot %s port %d: %s\n", what, config_.port, std::strerror(cause));
        if (fd >= 0) ::close(fd);
        *error = BASS_ERROR_NONET;
        if (detail) {
            const std::string port = "port " + std::to_string(config_.port);
            if (cause == EADDRINUSE) {
                const std::string user = portListener(config_.port);
                *detail = port + " in use by " + (user.empty() ? std::string("another program") : user);
            } else if (cause == EACCES) {
                *detail = port + " not allowed for this user (ports below 1024 need privileges)";
            } else {
                *detail = "cannot listen on " + port + ": " + std::strerror(cause);
            }
        }
        return false;
    };
    const int yes = 1, no = 0;
    // Every interface: one dual-stack IPv6 socket, or IPv4 alone where the
    // system has no IPv6.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // With V6ONLY off, IPv4 peers arrive as mapped addresses on the same socket.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<std::uint16_t>(config_.port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            // In use or denied would fail for IPv4 too, so it is reported at once.
            if (errno == EADDRINUSE || errno == EACCES) return failWith(fd, "listen on");
            ::close(fd);
            fd = -1;
        }
    }
    // Reached when there is no IPv6 socket or its bind failed for another reason.
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return failWith(-1, "open a socket for");
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(config_.port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return failWith(fd, "listen on");
    }
    // A backlog of 128 pending connections.
    if (::listen(fd, 128) != 0) return failWith(fd, "listen on");
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // When port 0 was asked for, this reads back the port the system chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    listeners_.push_back(fd);
    return true;
}

// Threads are stopped before descriptors are closed; closeOut has usually closed them already and
// set them to -1, so closeFd skips those.
WmaBroadcast::~WmaBroadcast()
{
    if (thread_.joinable()) {
        // The last reference can be dropped on the server thread itself, for example inside a
        // notice, and a thread cannot join itself, so it detaches.
        if (std::this_thread::get_id() == thread_.get_id())
            thread_.detach();
        else
            close();
    }
    for (int& fd : listeners_) closeFd(fd);
    for (auto& c : conns_) closeFd(c->fd);
    closeFd(wakeFd_);
}

// ---------------------------------------------------------------- the caller's side

void WmaBroadcast::setNotify(CLIENTCONNECTPROC proc, void* user)
{
    // Waits for a notice in progress, so that the old procedure is not
    // called once this returns.
    std::lock_guard lock(notifyMutex_);
    proc_ = proc;
    user_ = user;
}

// Takes ANSI or form 2, and decodes the text as UTF-8 either way. Names are matched
// case-insensitively through upper. Script names become commands in the stream; every other name
// is a header tag, refused once header_ is built.
bool WmaBroadcast::setTag(const char* tag, const char* text, DWORD form, int* error)
{
    constexpr DWORD kUtf8Form = 2;
    // Empty tag names and null text are refused before any lock is taken.
    if (!tag || !*tag || !text || (form != BASS_WMA_TAG_ANSI && form != kUtf8Form)) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    // The upper-cased name is used both for matching and as the command type.
    const std::string name = upper(tag);
    // Script commands go into the stream at the current write position.
    static const char* const kScriptTypes[] = {"CAPTION", "URL", "FILENAME", "EVENT", "OPENEVENT", "TEXT"};
    if (std::find_if(std::begin(kScriptTypes), std::end(kScriptTypes),
                     [&](const char* t) { return name == t; }) != std::end(kScriptTypes)) {
        if (!config_.scriptStream) {
            *error = BASS_ERROR_NOTAVAIL;
            return false;
        }
        // writeMutex_ orders commands with audio from write, so a command's time matches the
        // samples already encoded.
        std::lock_guard writeLock(writeMutex_);
        {
            std::lock_guard lock(mutex_);
            if (closing_) {
                *error = BASS_ERROR_HANDLE;
                return false;
            }
        }
        // Type and text are capped in UTF-16 units.
        addCommand(utf8ToUtf16(name, kMaxCommandTypeUnits), utf8ToUtf16(text, kMaxCommandUnits));
        return true;
    }

    // Everything else belongs in the header, which is fixed once it is out.
    std::lock_guard lock(mutex_);
    if (closing_) {
        *error = BASS_ERROR_HANDLE;
        return false;
    }
    if (header_) {
        *error = BASS_ERROR_NOTAVAIL;
        return false;
    }
    // The value is capped at kMaxHeaderTagUnits, and the total is checked below.
    std::u16string value = utf8ToUtf16(text, kMaxHeaderTagUnits);
    std::u16string* slot = nullptr;
    if (name == "TITLE") slot = &tags_.title;
    else if (name == "AUTHOR") slot = &tags_.author;
    else if (name == "COPYRIGHT") slot = &tags_.copyright;
    else if (name == "DESCRIPTION") slot = &tags_.description;
    else if (name == "RATING") slot = &tags_.rating;
    // headerTextBytes_ is the UTF-16 size of all tag text, including attribute names. Replacing a
    // 5-unit TITLE with 8 units adds 6 bytes.
    std::size_t oldBytes = 0, newBytes = value.size() * 2;
    std::u16string attributeName;
    auto attribute = tags_.attributes.end();
    if (slot) {
        oldBytes = slot->size() * 2;
    } else {
        // Attributes are keyed by the tag as given, not upper-cased, so matching them is
        // case-sensitive.
        attributeName = utf8ToUtf16(tag, 256);
        newBytes += attributeName.size() * 2;
        attribute = std::find_if(tags_.attributes.begin(), tags_.attributes.end(),
                                 [&](const auto& a) { return a.first == attributeName; });
        if (attribute != tags_.attributes.end()) oldBytes = (attribute->first.size() + attribute->second.size()) * 2;
    }
    // oldBytes is already included in headerTextBytes_, so the subtraction cannot wrap.
    if (headerTextBytes_ - oldBytes + newBytes > kMaxHeaderTextBytes) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    headerTextBytes_ = headerTextBytes_ - oldBytes + newBytes;
    if (slot)
        *slot = std::move(value);
    else if (attribute != tags_.attributes.end())
        attribute->second = std::move(value);
    else
        tags_.attributes.emplace_back(std::move(attributeName), std::move(value));
    return true;
}

// The caller holds writeMutex_. Its position comes from the encoder's input count plus its delay,
// converted to milliseconds after preroll.
void WmaBroadcast::addCommand(std::u16string_view type, std::u16string_view text)
{
    // The command belongs to the audio written so far: it plays when the
    // next sample written would (the codec's priming included).
    const std::uint64_t at =
        startSamples_ + encoder_->samplesIn() + static_cast<std::uint64_t>(encoder_->delaySamples());
    // One second's worth of samples gives kPrerollMs + 1000.
    const auto presentation = static_cast<std::uint32_t>(kPrerollMs + at * 1000 / WmaEncoder::kRate);
    packetizer_->addCommand(asf::commandObject(type, text), presentation);
    // Without the flush, the command would wait in a partly filled packet until later audio filled
    // it.
    packetizer_->flush();  // out now, not when the next packet fills
    pushReadyPackets();
}

// Limits the length, then encodes in half-second steps. Each step waits for room first and pushes
// whatever packets it produced. A zero length encodes nothing but still fixes the header.
bool WmaBroadcast::write(const void* buffer, DWORD length, int* error)
{
    // Refusing lengths from 0x80000000 up keeps them within a signed 32-bit range.
    if (length >= 0x80000000u || length > kMaxWriteBytes || (length > 0 && !buffer)) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    std::lock_guard writeLock(writeMutex_);
    {
        std::lock_guard lock(mutex_);
        if (closing_) {
            *error = BASS_ERROR_HANDLE;
            return false;
        }
        // The header is built before any packet exists, so it always goes out first.
        headerLocked();  // the header is fixed from the first audio on
    }
    const int frameSamples = encoder_->frameSamples();
    // A frame's start and end are each rounded from sample counts, so consecutive frames join
    // without gaps or overlaps even when a frame is not a whole number of milliseconds.
    auto sink = [&](const std::uint8_t* data, std::size_t size, std::uint64_t index) {
        const std::uint64_t start = startSamples_ + index * frameSamples;
        const auto begin = static_cast<std::uint32_t>(kPrerollMs + start * 1000 / WmaEncoder::kRate);
        // index counts frames from the first written, and startSamples_ shifts them all.
        const auto end = static_cast<std::uint32_t>(kPrerollMs + (start + frameSamples) * 1000 / WmaEncoder::kRate);
        packetizer_->addAudio(data, size, begin, end - begin);
    };
    // Half a second at a time, so that one long write is paced like many
    // short ones.
    constexpr std::size_t kStep = WmaEncoder::kRate / 2 * 4;
    // kStep is half a second of input at 4 bytes per sample frame.
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    std::size_t left = length;
    while (left > 0) {
        if (!waitForRoom()) {
            *error = BASS_ERROR_HANDLE;
            return false;
        }
        const std::size_t step = std::min(left, kStep);
        const bool ok = encoder_->write(p, step, sink);
        // Packets are pushed even when encoding failed, so what was encoded still goes out.
        pushReadyPackets();
        if (!ok) {
            *error = BASS_ERROR_WMA_CODEC;
            return false;
        }
        p += step;
        left -= step;
    }
    return true;
}

// Blocks the writer while the queued audio runs more than kLeadMs past the playhead, sleeping only
// for the excess and rechecking on wake. Before the clock is anchored it never blocks. It returns
// false once closing_ is set.
bool WmaBroadcast::waitForRoom()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closing_) return false;
        // No packet has gone out yet, so there is nothing to measure against.
        if (!anchored_) return true;
        const std::int32_t lead = -behind(playheadMsLocked(Clock::now()), pendingEndMs_);
        // lead is how far pendingEndMs_ runs ahead of the playhead.
        if (lead <= static_cast<std::int32_t>(kLeadMs)) return true;
        // close's notify_all ends this wait early.
        roomCv_.wait_for(lock, milliseconds(lead - kLeadMs));
    }
}

// Milliseconds since anchor_, truncated to 32 bits. Comparisons go through behind, which handles
// signed differences. The caller holds mutex_.
std::uint32_t WmaBroadcast::playheadMsLocked(Clock::time_point now) const
{
    const auto ms = std::chrono::duration_cast<milliseconds>(now - anchor_).count();
    return static_cast<std::uint32_t>(ms);
}

// Wraps ready packets outside mutex_, then appends them to pending_ under it. The eventfd write
// wakes the server thread's poll.
void WmaBroadcast::pushReadyPackets()
{
    auto& ready = packetizer_->ready();
    if (ready.empty()) return;
    std::vector<WireRef> wires;
    wires.reserve(ready.size());
    for (auto& p : ready) {
        auto w = std::make_shared<Wire>();
        // Each data chunk carries the next packet number; callers hold writeMutex_, so the numbers
        // are consecutive.
        w->bytes = chunk('D', nextPacketNumber_++, 0, p.bytes);
        w->rawOffset = kFrameHead;
        w->sendMs = p.sendMs;
        w->durationMs = p.durationMs;
        wires.push_back(std::move(w));
    }
    ready.clear();
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        for (auto& w : wires) {
            // When nothing is pending and this packet's time is more than kResyncMs in the past,
            // the clock is moved so the packet is due now. Audio written after a pause then plays
            // from now, not all at once.
            if (!anchored_ ||
                (pending_.empty() && behind(playheadMsLocked(now), w->sendMs) > std::int32_t(kResyncMs))) {
                // First packet, or the feed fell behind: the clock (re)starts here.
                anchor_ = now - milliseconds(w->sendMs);
                anchored_ = true;
                pendingEndMs_ = w->sendMs;
            }
            const std::uint32_t end = w->sendMs + w->durationMs;
            // pendingEndMs_ only ever moves forward.
            if (behind(end, pendingEndMs_) > 0) pendingEndMs_ = end;
            pending_.push_back(std::move(w));
        }
    }
    const std::uint64_t one = 1;
    // The counter write only wakes poll; run reads it back to reset it.
    [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

// Built once, from the tags as they are at that moment; later tag changes are refused. The caller
// holds mutex_.
WmaBroadcast::WireRef WmaBroadcast::headerLocked()
{
    if (!header_) {
        asf::HeaderInfo h = tags_;
        h.fileId = fileId_;
        h.packetSize = static_cast<std::uint32_t>(packetSize_);
        h.prerollMs = kPrerollMs;
        h.bitrate = static_cast<std::uint32_t>(config_.bitrate);
        h.channels = WmaEncoder::kChannels;
        h.sampleRate = WmaEncoder::kRate;
        h.blockAlign = static_cast<std::uint16_t>(encoder_->blockAlign());
        h.extradata = encoder_->extradata();
        h.commandStream = config_.scriptStream;
        auto w = std::make_shared<Wire>();
        // The header travels as an $H chunk.
        w->bytes = chunk('H', 0, 0x0C, asf::buildHeader(h));
        w->rawOffset = kFrameHead;
        header_ = std::move(w);
    }
    return header_;
}

// Safe to call more than once: later calls find nothing to join. When called on the server thread
// it does not wait, and run finishes after the notice returns.
void WmaBroadcast::close()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // A separate flag read by notify without mutex_.
    closingFlag_ = true;
    // Wakes a writer sleeping in waitForRoom, which then sees closing_.
    roomCv_.notify_all();
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
    }
    // From inside a notice the server thread ends by itself once the
    // notice returns; it must not wait for itself.
    if (std::this_thread::get_id() == serverThreadId_.load()) return;
    // closeMutex_ lets only one caller join at a time; the others find the thread no longer
    // joinable.
    std::lock_guard lock(closeMutex_);
    if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------- the server thread

void WmaBroadcast::run()
{
    // Covers a thread that starts before open stores its id.
    serverThreadId_ = std::this_thread::get_id();
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    for (;;) {
        auto now = Clock::now();

        // Packets whose time has come go to every client.
        std::vector<WireRef> released;
        std::optional<Clock::time_point> nextDue;
        {
            std::lock_guard lock(mutex_);
            if (closing_) break;
            // Packets due at or before the playhead leave pending_ under the lock; sending happens
            // after the lock is released.
            const std::uint32_t playhead = playheadMsLocked(now);
            while (!pending_.empty() && behind(playhead, pending_.front()->sendMs) >= 0) {
                released.push_back(std::move(pending_.front()));
                pending_.pop_front();
            }
            // Used as the poll deadline so the next packet leaves on time.
            if (!pending_.empty()) nextDue = now + milliseconds(-behind(playhead, pending_.front()->sendMs));
        }
        if (!released.empty()) {
            for (const auto& w : released) {
                // History keeps the packets within kBurstMs of the newest one's end, and always at
                // least one, so a new listener starts with a burst.
                history_.push_back(w);
                for (auto& c : conns_)
                    if (c->state == Conn::State::Stream && !c->dead) enqueue(*c, w, c->framed);
            }
            const auto& newest = *history_.back();
            const std::uint32_t end = newest.sendMs + newest.durationMs;
            while (history_.size() > 1 && behind(end, history_.front()->sendMs) > std::int32_t(kBurstMs))
                history_.pop_front();
            for (auto& c : conns_) {
                if (c->state != Conn::State::Stream || c->dead) continue;
                // A hard send error makes the client leave; otherwise the client is checked
                // against the backlog limit.
                if (!flush(*c))
                    leave(*c);
                else
                    dropIfBehind(*c);
            }
        }

        // Time limits of requests and of closing connections.
        Clock::time_point wakeAt = nextDue.value_or(now + milliseconds(1000));
        // Only Head and Linger connections have deadlines.
        for (auto& c : conns_) {
            if (c->dead || c->state == Conn::State::Stream) continue;
            // A request that runs out of time gets 408 and enters Linger with a new deadline; a
            // Linger that runs out is closed.
            if (now >= c->deadline) {
                if (c->state == Conn::State::Head)
                    answer(*c, 408, now);
                else
                    c->dead = true;
            }
            if (!c->dead) wakeAt = std::min(wakeAt, c->deadline);
        }
        // While accepting is paused the listeners are not polled, and the loop wakes when the
        // pause ends.
        const bool acceptPaused = now < acceptPausedUntil_;
        if (acceptPaused) wakeAt = std::min(wakeAt, acceptPausedUntil_);

        // Forget closed connections.
        conns_.erase(std::remove_if(conns_.begin(), conns_.end(),
                                    [](const std::unique_ptr<Conn>& c) {
                                        // Closed here, after the last use of the connection in
                                        // this round.
                                        if (!c->dead) return false;
                                        ::close(c->fd);
                                        return true;
                                    }),
                     conns_.end());

        // polled holds raw Conn pointers. They stay valid while acceptAll appends, because each
        // Conn lives in its own allocation.
        fds.clear();
        polled.clear();
        fds.push_back({wakeFd_, POLLIN, 0});
        if (!acceptPaused)
            for (int l : listeners_) fds.push_back({l, POLLIN, 0});
        const std::size_t firstConn = fds.size();
        for (auto& c : conns_) {
            short events = 0;
            // Once the peer's end is seen, POLLIN is dropped so a closed socket does not keep
            // waking poll.
            if (!c->peerDone) events |= POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        // poll errors other than EINTR get a short sleep so the loop cannot spin.
        const int rc = ::poll(fds.data(), fds.size(), msUntil(wakeAt, now));
        if (rc < 0 && errno != EINTR) {
            std::fprintf(stderr, "wma: poll failed: %s\n", std::strerror(errno));
            std::this_thread::sleep_for(milliseconds(10));
            continue;
        }
        // On timeout the loop starts again and recomputes releases and deadlines.
        if (rc <= 0) continue;
        now = Clock::now();
        // Draining the counter lets the next write wake poll again.
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] auto n = ::read(wakeFd_, &v, sizeof v);
        }
        for (std::size_t i = 1; i < firstConn; ++i)
            if (fds[i].revents & POLLIN) acceptAll(fds[i].fd, now);
        for (std::size_t i = firstConn; i < fds.size(); ++i) {
            Conn& c = *polled[i - firstConn];
            const short re = fds[i].revents;
            if (c.dead || re == 0) continue;
            // Sending comes before reading, so an answer already queued is written first.
            if (re & POLLOUT) {
                if (!flush(c)) {
                    if (c.state == Conn::State::Stream)
                        leave(c);
                    else
                        c.dead = true;
                    continue;
                }
            }
            // Hang-up and errors go to readFrom too, where recv reports the end or the error.
            if (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) readFrom(c, now);
        }
    }
    // Reached only after closing_ is seen.
    closeOut();
}

void WmaBroadcast::acceptAll(int listenFd, Clock::time_point now)
{
    // A bounded number per round, so that a flood cannot starve the stream.
    for (int i = 0; i < 64; ++i) {
        // At most 64 accepts per call, each with a fresh address buffer.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These failures concern one connection only, so accepting goes on; they still count
            // toward the 64.
            if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting for a moment instead of
                // spinning on a listener that stays readable.
                std::fprintf(stderr, "wma: cannot accept: %s\n", std::strerror(errno));
                // EAGAIN and other errors end the round without a pause.
                acceptPausedUntil_ = now + milliseconds(200);
            }
            return;
        }
        // Connections that are not clients are capped; the oldest goes.
        std::size_t others = 0;
        // Head and Linger connections are counted; when there are kMaxOtherConnections, the first
        // in conns_, which is the oldest, is closed, and the new one is still accepted.
        Conn* oldest = nullptr;
        for (auto& c : conns_) {
            if (c->dead || c->state == Conn::State::Stream) continue;
            if (!oldest) oldest = c.get();
            ++others;
        }
        // With kMaxOtherConnections at 0 and no other connection, nothing is dropped.
        if (others >= kMaxOtherConnections && oldest) oldest->dead = true;

        const int yes = 1;
        // TCP_NODELAY keeps small frames from waiting to be coalesced.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->address = addressText(&ss, len);
        c->deadline = now + milliseconds(kHeadTimeoutMs);
        conns_.push_back(std::move(c));
    }
}

// In Head, one recv per readiness feeds the reader. Bytes after the head in the same read are
// dropped, because feed leaves them unconsumed and nothing else reads them.
void WmaBroadcast::readFrom(Conn& c, Clock::time_point now)
{
    char buf[4096];
    // recv returning 0 means the peer closed before finishing its request.
    if (c.state == Conn::State::Head) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0) {
            c.dead = true;
        } else if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = true;
        } else {
            // A failed head is answered with the reader's status, 400, 431 or 505.
            switch (c.reader.feed(buf, static_cast<std::size_t>(n))) {
            case HttpRequestReader::Status::Complete: handleRequest(c, now); break;
            case HttpRequestReader::Status::Failed: answer(c, c.reader.failure(), now); break;
            case HttpRequestReader::Status::Incomplete: break;
            }
        }
        return;
    }
    // Clients and closing connections: whatever they send is read and
    // dropped (a bounded amount per round); their end is noted.
    for (int round = 0; round < 4; ++round) {
        // Up to four 4 KiB reads per round are discarded.
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        // A listener's end or error makes it leave; in Linger the connection is closed at once
        // only if nothing is left to send.
        if (c.state == Conn::State::Stream) {
            leave(c);
        } else if (n < 0 || c.out.empty()) {
            c.dead = true;
        } else {
            // The answer still queued goes out first; flush then closes the connection.
            c.peerDone = true;
        }
        return;
    }
}

// Describe requests get the ASF header as a sized body, and HEAD requests get the response head
// alone; both then linger. Playing requests become Stream clients, receiving the header and the
// history burst before live packets. Either way the header is built here, which fixes the tags.
void WmaBroadcast::handleRequest(Conn& c, Clock::time_point now)
{
    const HttpRequest& request = c.reader.request();
    const RequestPlan plan = planFor(request);
    if (plan.status != 200) {
        answer(c, plan.status, now);
        return;
    }
    const bool describe = plan.framed && !plan.stream;
    // Only playing GETs count toward maxClients; describes and HEADs are never refused with 503.
    if (plan.stream && !plan.headOnly && clients_.load() >= config_.maxClients) {
        answer(c, 503, now);
        return;
    }
    WireRef header;
    {
        std::lock_guard lock(mutex_);
        // A request can come before any audio, so this may be the call that builds the header.
        header = headerLocked();
    }
    char head[512];
    // Content-Length is the size of the whole $H chunk, framing included, which is what the
    // describe body sends.
    if (describe) {
        std::snprintf(head, sizeof head,
                      "HTTP/1.0 200 OK\r\nServer: Orvane\r\nContent-Type: application/vnd.ms.wms-hdr.asfv1\r\n"
                      "Pragma: no-cache,client-id=%u,features=\"broadcast\"\r\nCache-Control: no-cache\r\n"
                      "Content-Length: %zu\r\nConnection: close\r\n\r\n",
                      randomId(), header->bytes.size());
    } else if (plan.framed) {
        std::snprintf(head, sizeof head,
                      "HTTP/1.0 200 OK\r\nServer: Orvane\r\nContent-Type: application/x-mms-framed\r\n"
                      "Pragma: no-cache,client-id=%u,features=\"broadcast\"\r\nCache-Control: no-cache\r\n"
                      "Connection: close\r\n\r\n",
                      randomId());
    } else {
        std::snprintf(head, sizeof head,
                      "HTTP/1.0 200 OK\r\nServer: Orvane\r\nContent-Type: video/x-ms-asf\r\n"
                      "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n");
    }
    // The response head is always sent in full, whatever the framing.
    auto text = std::make_shared<Wire>();
    text->bytes = head;
    enqueue(c, text, true);

    // HEAD skips the body but keeps the Content-Length that a GET would have had.
    if (describe || plan.headOnly) {
        if (!plan.headOnly) enqueue(c, header, true);
        startLinger(c, now);
        if (!flush(c)) c.dead = true;
        return;
    }

    c.state = Conn::State::Stream;
    c.framed = plan.framed;
    // Raw clients get the header without its 12 framing bytes.
    enqueue(c, header, c.framed);
    // The burst of recent packets means a new listener does not start from silence.
    for (const auto& w : history_) enqueue(c, w, c.framed);
    // Listeners that fall behind are dropped, so their kernel buffer need
    // not grow beyond a couple of seconds.
    const int sendBuffer = static_cast<int>(std::max<std::size_t>(wireBytesPerSecond_ * 2, 64 * 1024));
    // The send buffer is twice the wire bytes per second, and never less than 64 KiB.
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    // The count goes up before the notice, so a notice procedure sees the new client counted.
    ++clients_;
    c.announced = true;
    notify(c, true);
    if (!flush(c)) leave(c);
}

// Replaces anything queued with a short plain-text error and lingers so that it can be delivered.
void WmaBroadcast::answer(Conn& c, int status, Clock::time_point now)
{
    const char* reason = reasonPhrase(status);
    char text[512];
    // Content-Length covers the reason and its CR LF: "Not Found\r\n" is 11. Only 405 carries an
    // Allow header.
    std::snprintf(text, sizeof text,
                  "HTTP/1.0 %d %s\r\nServer: Orvane\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n%s"
                  "Connection: close\r\n\r\n%s\r\n",
                  status, reason, std::strlen(reason) + 2, status == 405 ? "Allow: GET, HEAD\r\n" : "", reason);
    auto w = std::make_shared<Wire>();
    w->bytes = text;
    // Any partial queue is discarded, so the error response stands alone.
    c.out.clear();
    c.outBytes = 0;
    enqueue(c, w, true);
    startLinger(c, now);
    if (!flush(c)) c.dead = true;
}

void WmaBroadcast::startLinger(Conn& c, Clock::time_point now)
{
    c.state = Conn::State::Linger;
    c.deadline = now + milliseconds(kLingerMs);
}

// Segments that would be empty, such as the end marker for a raw client, are skipped.
void WmaBroadcast::enqueue(Conn& c, const WireRef& wire, bool framed)
{
    const std::size_t offset = framed ? 0 : wire->rawOffset;
    // Queues a reference only; the bytes stay shared with every other queue.
    if (offset >= wire->bytes.size()) return;
    c.out.push_back({wire, offset});
    c.outBytes += wire->bytes.size() - offset;
}

// Sends what is queued until the socket would block, leaving the rest for POLLOUT. It returns
// false only on a hard send error. It also ends the write side of a lingering connection once the
// answer is out.
bool WmaBroadcast::flush(Conn& c)
{
    while (!c.out.empty()) {
        iovec iov[16];
        int n = 0;
        // At most 16 segments per sendmsg; the outer loop continues with the rest.
        for (auto it = c.out.begin(); it != c.out.end() && n < 16; ++it, ++n) {
            iov[n].iov_base = const_cast<char*>(it->wire->bytes.data() + it->offset);
            iov[n].iov_len = it->wire->bytes.size() - it->offset;
        }
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(n);
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
        const ssize_t sent = ::sendmsg(c.fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        // A partial send is applied in order: 1500 bytes over segments of 1000 and 2000 pops the
        // first and advances the second by 500.
        std::size_t left = static_cast<std::size_t>(sent);
        c.outBytes -= left;
        while (left > 0) {
            auto& front = c.out.front();
            const std::size_t rest = front.wire->bytes.size() - front.offset;
            if (left >= rest) {
                left -= rest;
                c.out.pop_front();
            } else {
                front.offset += left;
                left = 0;
            }
        }
    }
    // If the peer has already ended, nothing more can arrive, so the connection closes now.
    if (c.state == Conn::State::Linger && c.out.empty() && !c.writeShut) {
        // Answer complete: end our side; the peer's end (or the time limit)
        // closes the connection, so the answer is not cut off by a reset.
        ::shutdown(c.fd, SHUT_WR);
        c.writeShut = true;
        if (c.peerDone) c.dead = true;
    }
    return true;
}

// Drops a listener whose backlog, our queue plus the socket's send queue, exceeds dropLimitBytes_.
// Leaving decrements the client count and gives a notice.
void WmaBroadcast::dropIfBehind(Conn& c)
{
    if (c.dead) return;
    // What the peer has not taken yet: our queue and the socket's (which
    // alone can hold more than 5 s at low bit rates).
    int queued = 0;
    // SIOCOUTQ reports the bytes still in the socket's send queue; if the ioctl fails they count
    // as 0.
    if (ioctl(c.fd, SIOCOUTQ, &queued) != 0) queued = 0;
    // Negative values are clamped before conversion.
    if (c.outBytes + static_cast<std::size_t>(std::max(queued, 0)) <= dropLimitBytes_) return;
    std::fprintf(stderr, "wma: dropping %s: more than %u ms of audio unsent\n", c.address.c_str(),
                 unsigned(kDropAfterMs));
    leave(c);
}

// The dead check makes a second call do nothing, so the count goes down and the disconnect notice
// is given only once.
void WmaBroadcast::leave(Conn& c)
{
    if (c.dead) return;
    c.dead = true;
    if (c.announced) {
        c.announced = false;
        --clients_;
        notify(c, false);
    }
}

// Calls the procedure while holding notifyMutex_, so setNotify waits for a notice in progress.
void WmaBroadcast::notify(const Conn& c, bool connect)
{
    // The unlocked check avoids blocking during close.
    if (closingFlag_) return;
    std::lock_guard lock(notifyMutex_);
    // Checked again because close may have started while this call waited for the lock.
    if (closingFlag_ || !proc_) return;
    proc_(config_.handle, connect ? 1 : 0, c.address.c_str(), user_);
}

// Runs on the server thread after the loop exits. Only Stream connections get the grace period;
// the rest are closed directly.
void WmaBroadcast::closeOut()
{
    // Framed clients are told that the stream has ended; what is queued
    // gets a short grace to go out, then every connection closes.
    auto end = std::make_shared<Wire>();
    // The $E marker: '$', 'E', length 4 and four zero bytes. rawOffset is its full size, so raw
    // clients get nothing.
    end->bytes = std::string("$E", 2);
    put16(end->bytes, 4);
    put32(end->bytes, 0);
    end->rawOffset = end->bytes.size();
    for (auto& c : conns_)
        if (c->state == Conn::State::Stream && !c->dead) enqueue(*c, end, c->framed);

    // Queued data gets until kCloseGraceMs from now to go out.
    const auto deadline = Clock::now() + milliseconds(kCloseGraceMs);
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        for (auto& c : conns_) {
            // Connections that finish sending drop out of the poll set, and the loop ends once it
            // is empty.
            if (c->dead || c->state != Conn::State::Stream) continue;
            if (!flush(*c)) {
                c->dead = true;
                continue;
            }
            if (!c->out.empty()) fds.push_back({c->fd, POLLOUT, 0});
        }
        const auto now = Clock::now();
        // The loop also ends when the grace period runs out, with data still queued.
        if (fds.empty() || now >= deadline) break;
        ::poll(fds.data(), fds.size(), msUntil(deadline, now));
    }
    // Draining input and shutting the write side first makes close end the connection normally
    // rather than with a reset.
    for (auto& c : conns_) {
        char buf[4096];
        // Unread input would turn the close into a reset that can destroy
        // what was just sent.
        for (int i = 0; i < 16 && ::recv(c->fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
        }
        ::shutdown(c->fd, SHUT_WR);
        closeFd(c->fd);
    }
    // Every connection has been closed above.
    conns_.clear();
    history_.clear();
    // The count is reset without disconnect notices.
    clients_ = 0;
    for (int& fd : listeners_) closeFd(fd);
}

}  // namespace audio::wma
