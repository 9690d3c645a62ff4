/*
 * Walks the input once, copying well-formed characters unchanged and putting U+FFFD in place of
 * what is malformed.
 */
#include "util/utf8.hpp"

#include <cstdint>

namespace pal {

std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        unsigned c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // A lead byte outside these ranges (0x80 to 0xC1, 0xF5 and up) leaves len at 0. The
        // narrowed second byte shuts out overlong forms (E0, F0), surrogates (ED) and values past
        // U+10FFFF (F4).
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        std::size_t good = len ? 1 : 0;
        while (good > 0 && good < len && i + good < n) {
            unsigned b = static_cast<unsigned char>(s[i + good]);
            bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!ok) break;
            ++good;
        }
        if (len && good == len) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            // E2 82 78 gives good = 2: one replacement covers E2 82, and 78 is then read afresh as
            // `x`. Stepping by at least 1 keeps the loop moving.
            i += good ? good : 1;
        }
    }
    return out;
}

}  // namespace pal
