/*
 * Converts UTF-8 text into a capped run of UTF-16 units, and writes UTF-16 out as little-endian
 * bytes. decodeOne consumes one well-formed sequence or one maximal ill-formed subpart per call,
 * never fewer than one byte, so utf8ToUtf16's loop always advances and ends.
 */
#include "Utf16.h"

#include <algorithm>

namespace audio::wma {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the well-formed sequence starting at s[i], with its code point,
// or the length of the maximal ill-formed subpart (at least 1) and U+FFFD.
std::size_t decodeOne(std::string_view s, std::size_t i, char32_t& cp)
{
    // The caller guarantees that i < s.size().
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    int need = 0;
    char32_t value = 0;
    // lo and hi narrow only the first continuation byte; the ones after it always allow 0x80–0xBF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 are left out because they could only start overlong forms. They, F5–FF and stray
    // 80–BF bytes each become one U+FFFD per byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        value = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        value = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
        if (b0 == 0xED) hi = 0x9F;        // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        value = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;        // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;        // nothing past U+10FFFF
    } else {
        cp = kReplacement;
        return 1;
    }
    std::size_t used = 1;
    for (int k = 0; k < need; ++k) {
        // A sequence cut off by the end of input is replaced as a whole: trailing "E2 82" returns
        // 2 with a single U+FFFD.
        if (i + used >= s.size()) {
            cp = kReplacement;
            return used;
        }
        const auto b = static_cast<unsigned char>(s[i + used]);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        // The bad byte is not consumed, so it is decoded afresh on the next call: "E2 41" gives
        // U+FFFD, then 'A'.
        if (b < min || b > max) {
            cp = kReplacement;
            return used;
        }
        // E2 82 AC: value starts at 0x2, becomes 0x2<<6|0x02 = 0x82, then 0x82<<6|0x2C = 0x20AC.
        value = (value << 6) | (b & 0x3F);
        ++used;
    }
    cp = value;
    return used;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8, std::size_t maxUnits)
{
    std::u16string out;
    // A code point never takes more UTF-16 units than UTF-8 bytes, so this reserve is enough.
    out.reserve(std::min(utf8.size(), maxUnits));
    std::size_t i = 0;
    while (i < utf8.size()) {
        char32_t cp = 0;
        i += decodeOne(utf8, i, cp);
        if (cp >= 0x10000) {
            // U+1F600: cp − 0x10000 = 0xF600, so the high unit is 0xD800 + 0x3D = 0xD83D and the
            // low unit is 0xDC00 + 0x200 = 0xDE00. Conversion stops at the first code point that
            // does not fit, even if later ones would.
            if (out.size() + 2 > maxUnits) break;
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            if (out.size() + 1 > maxUnits) break;
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string utf16leBytes(std::u16string_view text, bool withNul)
{
    std::string out;
    // The extra 2 bytes leave room for the optional NUL.
    out.reserve(text.size() * 2 + 2);
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    if (withNul) out.append(2, '\0');
    return out;
}

}  // namespace audio::wma
