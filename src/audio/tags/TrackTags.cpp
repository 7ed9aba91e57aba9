/*
 * Reads a file's tags through TagLib and turns the artist and title into short one-line UTF-8
 * text: readTrackTags cleans each field with cleanTagText, and tagTitle joins the two for display.
 */
#include "TrackTags.h"

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tstring.h>

namespace audio {

std::string cleanTagText(const std::string& utf8)
{
    std::string out;
    out.reserve(utf8.size());
    // Bytes below 0x20 and DEL become spaces, and bytes from 0x80 up pass unchanged, so multi-byte
    // UTF-8 stays whole. Example: "\tHi\x01 " becomes " Hi  ", then "Hi" after trimming.
    for (unsigned char c : utf8) out.push_back(c < 0x20 || c == 0x7F ? ' ' : char(c));
    const auto first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    out = out.substr(first, out.find_last_not_of(' ') - first + 1);
    if (out.size() > kMaxTagBytes) {
        std::size_t cut = kMaxTagBytes;
        // Back to the start of a character: never half a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
        // The cut can land just after a space, so blanks at the end are dropped again.
        const auto last = out.find_last_not_of(' ');
        out.resize(last == std::string::npos ? 0 : last + 1);
    }
    return out;
}

std::optional<TrackTags> readTrackTags(const char* path)
{
    if (!path || !*path) return std::nullopt;
    // The file name is bytes on this platform, passed as it stands.
    TagLib::FileRef file(path, false);
    if (file.isNull() || !file.tag()) return std::nullopt;
    const TagLib::Tag* tag = file.tag();
    TrackTags t;
    t.title = cleanTagText(tag->title().to8Bit(true));
    // A title made only of blanks or control characters is empty by now, so the file counts as
    // untagged.
    if (t.title.empty()) return std::nullopt;
    t.artist = cleanTagText(tag->artist().to8Bit(true));
    return t;
}

std::string tagTitle(const TrackTags& tags)
{
    return tags.artist.empty() ? tags.title : tags.artist + " - " + tags.title;
}

}  // namespace audio
