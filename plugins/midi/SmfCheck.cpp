/*
 * Checks a Standard MIDI File held in memory and, where it can, builds a repaired copy of it.
 * check reads the 14-byte header, then walks the chunks: it drops unknown chunks and passes each
 * MTrk body to scanTrack. scanTrack keeps the longest run of whole events from the start, counts
 * note-ons, and uses a Sounding tally to find where sound last changes. The kept runs are written
 * back with their true lengths, with an End of Track added where a body was cut, under a header
 * whose length field is six and whose track count is the number kept. The result carries that copy
 * only when something differs from the input.
 */
#include "SmfCheck.h"

#include <algorithm>
#include <cstring>

namespace smf {

namespace {

// Big-endian, as SMF stores numbers; the caller makes sure four bytes are readable at p.
uint32_t be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t be16(const unsigned char* p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Appends v as four big-endian bytes, the form of a chunk length.
void putBe32(std::string& out, uint32_t v)
{
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

// A variable-length quantity of at most four bytes; false when it does not
// fit in [p, end) or is longer than four bytes.
bool readVarLen(const unsigned char*& p, const unsigned char* end, uint32_t& value)
{
    // Each byte gives seven bits, and a set high bit means more bytes follow: 0x81 0x00 gives 1<<7
    // | 0 = 128. p moves past every byte read even when false is returned, so callers stop at
    // false.
    value = 0;
    for (int i = 0; i < 4; ++i) {
        if (p >= end) return false;
        unsigned char b = *p++;
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    // A fourth byte that still has its high bit set makes the value too long, and the event counts
    // as broken.
    return false;
}

// The result of one scanTrack call; check sums notes and takes the largest soundEndTick over all
// tracks.
struct TrackScan {
    size_t goodBytes = 0;  // length of the run of whole events from the start
    bool ended = false;    // an End of Track meta event closes that run
    size_t notes = 0;
    size_t events = 0;
    uint64_t soundEndTick = 0;
};

// Which notes and sustain pedals are down, to tell when a track falls silent.
class Sounding {
public:
    // Holds a count per channel and key, so two note-ons on one key need two note-offs. A note-off
    // for a key that is not held changes nothing.
    void note(unsigned channel, unsigned key, bool on)
    {
        uint16_t& n = held_[channel][key];
        if (on) {
            if (n != 0xFFFF) ++n;
            ++count_;
        } else if (n) {
            --n;
            --count_;
        }
    }
    void pedal(unsigned channel, bool down) { pedal_[channel] = down; }
    // True while any note is held or any channel's sustain pedal is down.
    bool any() const
    {
        if (count_) return true;
        for (bool p : pedal_)
            if (p) return true;
        return false;
    }

private:
    uint16_t held_[16][128] = {};
    bool pedal_[16] = {};
    uint64_t count_ = 0;
};

// Walks the events of one track body as far as they are whole and valid.
TrackScan scanTrack(const unsigned char* body, size_t length)
{
    TrackScan scan;
    const unsigned char* p = body;
    const unsigned char* end = body + length;
    // Zero means no running status is in force; it is reset after sysex and meta events.
    unsigned char running = 0;
    // goodTick is the tick of the last whole event, so a delta read just before a cut does not
    // count.
    uint64_t tick = 0, goodTick = 0;
    Sounding sounding;
    while (p < end) {
        uint32_t delta = 0;
        // A delta with no status byte after it means the event was cut, so the loop stops before
        // counting it.
        if (!readVarLen(p, end, delta) || p >= end) break;
        tick += delta;
        unsigned char status = *p;
        if (status & 0x80) {
            ++p;
        } else if (running) {
            status = running;  // running status: the byte is data
        } else {
            // A data byte with no running status to apply: the track is damaged from here on.
            break;
        }
        if (status < 0xF0) {
            const int need = (status & 0xE0) == 0xC0 ? 1 : 2;  // Cn, Dn take one data byte
            // Data bytes must be below 0x80, so a status byte where data belongs ends the run of
            // whole events.
            if (end - p < need || (p[0] & 0x80) || (need == 2 && (p[1] & 0x80))) break;
            const unsigned kind = status & 0xF0, channel = status & 0x0F;
            if (kind == 0x90 || kind == 0x80) {
                // A note-on with velocity 0 counts as a note-off, as SMF allows.
                const bool on = kind == 0x90 && p[1] != 0;
                if (on) ++scan.notes;
                sounding.note(channel, p[0], on);
                // Every note or pedal event moves soundEndTick, so it ends up at the last change
                // of sound; the End of Track check below may move it later.
                scan.soundEndTick = tick;
            } else if (kind == 0xB0 && p[0] == 64) {
                sounding.pedal(channel, p[1] >= 64);
                scan.soundEndTick = tick;
            }
            p += need;
            running = status;
        } else if (status == 0xF0 || status == 0xF7) {
            uint32_t len = 0;
            if (!readVarLen(p, end, len) || uint32_t(end - p) < len) break;
            p += len;
            // Running status does not carry over a sysex or meta event.
            running = 0;
        } else if (status == 0xFF) {
            if (p >= end) break;
            unsigned char type = *p++;
            uint32_t len = 0;
            if (!readVarLen(p, end, len) || uint32_t(end - p) < len) break;
            p += len;
            running = 0;
            if (type == 0x2F) {
                // A note or pedal still down sounds until End of Track. For example, a note-on at
                // tick 0 that is never released, with End of Track at 960, gives 960.
                if (sounding.any()) scan.soundEndTick = tick;
                scan.ended = true;
                ++scan.events;
                scan.goodBytes = size_t(p - body);
                goodTick = tick;
                break;
            }
        } else {
            break;  // system real-time and common messages have no place in a file
        }
        // Reached only once an event is whole, so goodBytes and goodTick move together.
        ++scan.events;
        scan.goodBytes = size_t(p - body);
        goodTick = tick;
    }
    if (!scan.ended && sounding.any()) scan.soundEndTick = goodTick;  // closed where it was cut
    return scan;
}

}  // namespace

Checked check(const unsigned char* bytes, size_t size)
{
    Checked out;
    // If there are fewer than four bytes or no MThd, the verdict stays NotMidi so that another
    // decoder can try the file.
    if (size < 4 || std::memcmp(bytes, "MThd", 4) != 0) return out;
    // A MIDI header was seen, so every failure from here on is Unusable.
    out.verdict = Verdict::Unusable;
    if (size < 14) {
        out.reason = "header cut short";
        return out;
    }
    const uint32_t headerLength = be32(bytes + 4);
    const uint16_t format = be16(bytes + 8);
    const uint16_t declaredTracks = be16(bytes + 10);
    const uint16_t division = be16(bytes + 12);
    // size - 8 cannot wrap because size is at least 14. A header longer than six bytes is
    // accepted, and pos below skips its extra bytes.
    if (headerLength < 6 || headerLength > size - 8) {
        out.reason = "bad header length";
        return out;
    }
    if (format > 2) {
        out.reason = "unknown file format " + std::to_string(format);
        return out;
    }
    // Bit 15 set marks an SMPTE division; only ticks per quarter note are accepted.
    if (division == 0 || (division & 0x8000)) {
        out.reason = division ? "SMPTE time division is not supported" : "no time division";
        return out;
    }

    // The copy keeps the first 14 bytes with format and division; the track count is rewritten at
    // the end.
    std::string mended(reinterpret_cast<const char*>(bytes), 14);
    mended[4] = 0, mended[5] = 0, mended[6] = 0, mended[7] = 6;  // header of exactly six bytes
    bool changed = headerLength != 6;
    size_t pos = 8 + size_t(headerLength);
    // pos never passes size, since length is at most what remains, so size - pos cannot wrap.
    while (out.tracks < declaredTracks && size - pos >= 8) {
        const unsigned char* chunk = bytes + pos;
        const uint32_t declared = be32(chunk + 4);
        const size_t available = size - pos - 8;
        // length is clamped to what is left: a declared 1000 with 600 bytes after the chunk header
        // gives a scan of 600.
        const size_t length = declared <= available ? declared : available;
        if (std::memcmp(chunk, "MTrk", 4) != 0) {  // an unknown chunk: skipped
            // An unknown chunk that is cut ends the walk; a whole one is left out of the copy.
            if (declared > available) break;
            pos += 8 + length;
            changed = true;
            continue;
        }
        TrackScan scan = scanTrack(chunk + 8, length);
        std::string body(reinterpret_cast<const char*>(chunk + 8), scan.goodBytes);
        if (!scan.ended) body.append("\x00\xFF\x2F\x00", 4);  // close it where it was cut
        // A body with bytes after its End of Track, or one declared longer than what was kept,
        // also counts as a change.
        if (!scan.ended || scan.goodBytes != declared) changed = true;
        mended.append("MTrk", 4);
        putBe32(mended, uint32_t(body.size()));
        mended += body;
        out.notes += scan.notes;
        out.soundEndTick = std::max(out.soundEndTick, scan.soundEndTick);
        ++out.tracks;
        if (declared > available) break;  // the file ends inside this track
        pos += 8 + length;
    }
    // Fewer tracks than declared, for example when the file ends before the last MTrk, counts as a
    // repair.
    if (out.tracks != declaredTracks) changed = true;
    if (out.tracks == 0) {
        out.reason = "no track";
        return out;
    }
    // The file has tracks but no note-on with a velocity, so nothing would sound.
    if (out.notes == 0) {
        out.reason = "no note to play";
        return out;
    }
    // declaredTracks is 16-bit, so the count kept fits in these two bytes.
    mended[10] = char(out.tracks >> 8);
    mended[11] = char(out.tracks & 0xFF);
    if (changed) {
        out.verdict = Verdict::Mended;
        out.data = std::move(mended);
        out.reason = "mended a damaged or cut-off file";
    } else {
        // With Ok, data stays empty and the original bytes are the ones to use.
        out.verdict = Verdict::Ok;
    }
    return out;
}

}  // namespace smf
