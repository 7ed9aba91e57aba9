// Artist and title from a file's own tags, read with TagLib: ID3v2 and ID3v1
// (MPEG audio), Vorbis comments (Ogg Vorbis, Opus, FLAC), APE tags (WavPack,
// and on MPEG audio), MP4 atoms (M4A), and the others TagLib knows (AIFF and
// WAV ID3 chunks). When a file has several tags, TagLib's order decides
// (ID3v2 before APE before ID3v1).
//
// Text comes out as UTF-8 whatever the tag stored: ID3v2 frames are decoded
// by their encoding byte (Latin-1, UTF-16 with or without BOM, UTF-8), ID3v1
// as Latin-1 (its only encoding), the others are UTF-8 by definition.
//
// Only the tags are read (no audio properties): about a tenth of a
// millisecond for a local file.
#pragma once

#include <optional>
#include <string>

namespace audio {

struct TrackTags {
    std::string artist;  // may be empty
    std::string title;   // never empty
};

// The file's artist and title, cleaned for showing on one line (control
// characters become spaces, blanks at the ends are dropped, at most
// kMaxTagBytes bytes each, cut at a character boundary). nullopt when the
// file cannot be read, has no tag TagLib knows, or its title is empty: a
// title is what makes tags usable here.
std::optional<TrackTags> readTrackTags(const char* path);

// "Artist - Title", or the title alone when there is no artist.
std::string tagTitle(const TrackTags& tags);

// Cleans one text as readTrackTags does (exposed for its tests).
std::string cleanTagText(const std::string& utf8);

constexpr std::size_t kMaxTagBytes = 250;

}  // namespace audio
