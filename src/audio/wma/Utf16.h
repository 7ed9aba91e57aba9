// Tags arrive as 8-bit text (UTF-8 here); ASF carries UTF-16LE.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace audio::wma {

// Decodes UTF-8 into UTF-16. Malformed input (stray continuation bytes,
// overlong forms, surrogates, code points past U+10FFFF, truncated
// sequences) becomes U+FFFD, one per maximal ill-formed subpart, so nothing
// that follows is lost. At most maxUnits UTF-16 units are produced; a
// surrogate pair is never split at the limit.
std::u16string utf8ToUtf16(std::string_view utf8, std::size_t maxUnits = std::u16string::npos);

// The units as little-endian bytes, with a 2-byte NUL after them if asked.
std::string utf16leBytes(std::u16string_view text, bool withNul);

}  // namespace audio::wma
