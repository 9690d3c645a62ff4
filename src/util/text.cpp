/*
 * Trims, splits, lower-cases and checks text, partly by ASCII and partly by Unicode rules.
 * Functions that return views point into the caller's buffer, which must outlive the result. The
 * code-point functions rest on decode_utf8, which answers 0 for malformed input, and each caller
 * decides what that means, from rejecting the text to keeping the byte as content.
 */
#include "util/text.hpp"

#include <cstdint>

namespace pal {

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Bytes from 0x80 up are left alone, so UTF-8 sequences survive unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Keeps empty pieces: "a,,b" gives three, "a," gives "a" and "", and an empty text gives one empty
// piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // i must be inside s. On failure cp may hold a partial value, so callers look at the length
    // first.
    unsigned char c = b(i);
    std::size_t len;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    // Must precede the loop, which would otherwise read past the end of a truncated sequence.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 =
        // 0xE9.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Smallest code point that needs each length, indexed by len. It refuses overlong forms: C0 80
    // decodes to 0, which is below 0x80.
    static const char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        auto n = decode_utf8(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::size_t utf8_char_length(std::string_view s) {
    char32_t cp;
    return s.empty() ? 0 : decode_utf8(s, 0, cp);
}

std::string_view utf8_cut(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // s[end] is the first byte cut off. While it is a continuation byte the cut would split a
    // character, so end moves back: "a" followed by C3 A9, cut to 2 bytes, gives "a".
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) {
    // Leading.
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp;
        auto n = decode_utf8(s, i, cp);
        // A malformed byte counts as content and ends the trimming.
        if (n == 0 || !is_unicode_space(cp)) break;
        i += n;
    }
    s.remove_prefix(i);
    // Trailing: walk back to each sequence start.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        auto n = decode_utf8(s, start, cp);
        // The sequence must reach exactly to the end; a space followed by a stray continuation
        // byte is therefore kept.
        if (n == 0 || start + n != s.size() || !is_unicode_space(cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    // start is npos while between pieces, so runs of white space produce no empty pieces.
    std::size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        char32_t cp = 0;
        std::size_t n = decode_utf8(s, i, cp);
        bool space = n != 0 && is_unicode_space(cp);
        if (n == 0) n = 1;  // an invalid byte is part of a piece
        if (space) {
            if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i += n;
    }
    // A piece that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

}  // namespace pal
