// Titles from tags: every tag kind the add-on formats carry, text in every
// encoding the tags allow (Latin-1 included, never turned into U+FFFD), and
// files whose tags are missing, partial, damaged or hostile.
#include <gtest/gtest.h>

#include "audio/tags/TrackTags.h"
#include "support/AudioFixtures.h"

using namespace audio;
using namespace fixtures;

namespace {

// An MP3 with no tag at all.
std::string untaggedMp3(const std::string& dir, const std::string& name)
{
    // A 0.5 s, 440 Hz tone; the extra muxer options keep out the ID3v2 header and the Xing frame,
    // so the file is bare audio that later cases wrap in hand-built tags.
    ToneSpec t = tone(440, 0.5);
    t.extraArgs = {"-write_id3v2", "0", "-write_xing", "0"};
    return makeTone(dir, name, t);
}

// Cuts to size bytes or pads with NULs up to it, so each ID3v1 field has its exact width:
// field("Ace", 5) gives "Ace\0\0".
std::string field(const std::string& latin1, std::size_t size)
{
    std::string f = latin1.substr(0, size);
    f.resize(size, '\0');
    return f;
}

// ID3v1: 128 bytes at the end; its text is Latin-1 by definition.
std::string id3v1(const std::string& title, const std::string& artist)
{
    // 3 + 30 title + 30 artist + 30 album + 4 year + 30 comment + 1 genre byte = 128 bytes, the
    // fixed ID3v1 size; the callers append it after the audio.
    return "TAG" + field(title, 30) + field(artist, 30) + field("", 30) + field("", 4) + field("", 30) + "\xff";
}

// ID3v2.3 with text frames whose encoding byte says Latin-1 (0).
std::string id3v23Latin1(const std::string& title, const std::string& artist)
{
    // Each frame is a 4-byte id, a plain big-endian size of the body only (not synchsafe in v2.3),
    // two flag bytes, then the body, whose leading 0 marks Latin-1; "Neu" gives size bytes 00 00
    // 00 04.
    auto frame = [](const std::string& id, const std::string& text) {
        const std::string body = std::string(1, '\0') + text;
        const std::size_t n = body.size();
        return id + std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(2, '\0') + body;
    };
    const std::string frames = frame("TIT2", title) + frame("TPE1", artist);
    const std::size_t n = frames.size();  // synchsafe size, under 2^21 here
    // The explicit length 6 keeps the NUL minor version and flags bytes; the size holds 7 bits per
    // byte and leaves out the 10-byte header, so 300 bytes of frames give 00 00 02 2C.
    return std::string("ID3\x03\x00\x00", 6) +
           std::string{char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)} + frames;
}

// The options in more come first; an empty artist or title adds no -metadata option for that
// field.
std::string tagged(const std::string& dir, const std::string& name, const std::string& artist, const std::string& title,
                   std::vector<std::string> more = {})
{
    // Opus runs at 48 kHz only.
    ToneSpec t = tone(440, 0.5, name.ends_with(".opus") ? 48000 : 44100);
    t.extraArgs = std::move(more);
    if (!artist.empty()) t.extraArgs.insert(t.extraArgs.end(), {"-metadata", "artist=" + artist});
    if (!title.empty()) t.extraArgs.insert(t.extraArgs.end(), {"-metadata", "title=" + title});
    return makeTone(dir, name, t);
}

// Two routes to nullopt: readTrackTags yields nothing, or tagTitle finds no usable title in the
// tags it got.
std::optional<std::string> titleOf(const std::string& path)
{
    const auto tags = readTrackTags(path.c_str());
    if (!tags) return std::nullopt;
    return tagTitle(*tags);
}

}  // namespace

TEST(Tags, ArtistAndTitleFromEveryKindOfTag)
{
    TempDir dir;
    const std::string plain = untaggedMp3(dir.path(), "plain.mp3");
    const std::string bytes = readFile(plain);
    struct Case {
        std::string what;
        std::string path;
        std::optional<std::string> title;
    } cases[] = {
        {"ID3v2.4 (UTF-8)", tagged(dir.path(), "v24.mp3", "Sigur Rós", "Hoppípolla"), "Sigur Rós - Hoppípolla"},
        {"ID3v2.3 (UTF-16)", tagged(dir.path(), "v23.mp3", "Мумий Тролль", "Владивосток 2000", {"-id3v2_version", "3"}),
         "Мумий Тролль - Владивосток 2000"},
        {"ID3v2.3 Latin-1 frames", writeFile(dir.file("v23latin1.mp3"), id3v23Latin1("Caf\xe9 del Mar", "Jos\xe9 Padilla") + bytes),
         "José Padilla - Café del Mar"},
        {"ID3v1 alone (Latin-1)", writeFile(dir.file("v1.mp3"), bytes + id3v1("Ace of Spades", "Mot\xf6rhead")),
         "Motörhead - Ace of Spades"},
        {"ID3v2 before ID3v1", writeFile(dir.file("both.mp3"), id3v23Latin1("Neu", "Gr\xfcn") + bytes + id3v1("Alt", "Alt")),
         "Grün - Neu"},
        {"Vorbis comment in Ogg Vorbis", tagged(dir.path(), "a.ogg", "坂本龍一", "戦場のメリークリスマス"),
         "坂本龍一 - 戦場のメリークリスマス"},
        {"Vorbis comment in Opus", tagged(dir.path(), "a.opus", "Björk", "Jóga"), "Björk - Jóga"},
        {"Vorbis comment in FLAC", tagged(dir.path(), "a.flac", "Ελευθερία Αρβανιτάκη", "Το παράθυρο"),
         "Ελευθερία Αρβανιτάκη - Το παράθυρο"},
        {"APE tag in WavPack", tagged(dir.path(), "a.wv", "Zoë Keating", "Exurgency"), "Zoë Keating - Exurgency"},
        {"MP4 in M4A", tagged(dir.path(), "a.m4a", "Françoise Hardy", "Mon amie la rose"),
         "Françoise Hardy - Mon amie la rose"},
        {"title alone", tagged(dir.path(), "title.ogg", "", "Intro"), "Intro"},
        {"artist alone: not usable", tagged(dir.path(), "artist.ogg", "Somebody", ""), std::nullopt},
        {"blank title: not usable", tagged(dir.path(), "blank.mp3", "Somebody", "   "), std::nullopt},
        {"no tags", plain, std::nullopt},
        {"untagged WAV", makeTone(dir.path(), "plain.wav", tone(440, 0.2)), std::nullopt},
        {"missing file", dir.file("missing.mp3"), std::nullopt},
        {"a folder", dir.path(), std::nullopt},
        {"random bytes", makeBroken(dir.path(), "noise.mp3", Broken::RandomBytes), std::nullopt},
        {"text", makeBroken(dir.path(), "text.ogg", Broken::Text), std::nullopt},
        {"empty", makeBroken(dir.path(), "empty.flac", Broken::Empty), std::nullopt},
    };
    // Beyond the expected value, any title must lack EF BF BD, the UTF-8 form of U+FFFD, so
    // Latin-1 bytes must be converted, not replaced.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = titleOf(c.path);
        EXPECT_EQ(got, c.title);
        if (got) {
            EXPECT_EQ(got->find("\xEF\xBF\xBD"), std::string::npos) << "U+FFFD in " << *got;
        }
    }
    // A null pointer and an empty path both give an empty result.
    EXPECT_FALSE(readTrackTags(nullptr));
    EXPECT_FALSE(readTrackTags(""));
}

TEST(Tags, TextIsCleanedForOneLine)
{
    const std::string longTitle(300, 'x');
    // 'é' is two bytes: a cut at kMaxTagBytes must not split one.
    std::string accents;
    while (accents.size() < 300) accents += "\xc3\xa9";
    // Control characters become one space each and only the ends are trimmed: "\r\n" leaves the
    // two spaces of "Song  Title", and only control bytes clean to empty. The "x" prefix puts each
    // é at an odd offset, so a cut at kMaxTagBytes would split one; the expected text stops a byte
    // earlier.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  Song\r\nTitle\t ", "Song  Title"},
        {"\x01\x1f\x7f", ""},
        {longTitle, std::string(kMaxTagBytes, 'x')},
        {accents, accents.substr(0, kMaxTagBytes)},
        {"x" + accents, "x" + accents.substr(0, kMaxTagBytes - 2)},
        {"Plain", "Plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanTagText(c.in), c.out);
    }
}

TEST(Tags, ControlCharactersInAFilesTagsNeverReachTheTitle)
{
    TempDir dir;
    const std::string bytes = readFile(untaggedMp3(dir.path(), "plain.mp3"));
    const std::string path = writeFile(dir.file("evil.mp3"), id3v23Latin1("Line\nbreak\x07", "A\rB") + bytes);
    // LF, BEL and CR each become a space, the trailing one is trimmed, and the parts join as
    // artist - title.
    EXPECT_EQ(titleOf(path), std::optional<std::string>("A B - Line break"));
}
