/*
 * Parses a UUID text in a single pass. The length, together with the prefix or braces, picks the
 * form; the wrapper is cut off and the remaining digits fill the bytes from left to right. The
 * first fault ends the parse with its description.
 */
#include "config/uuid_text.hpp"

#include <string>

namespace pal::config {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes outside printable ASCII become an escape, so a newline shows as \x0a and cannot break up
// the message.
std::string char_text(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string(1, c);
    static const char* digits = "0123456789abcdef";
    return std::string("\\x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace

Result<Uuid> parse_uuid_text(std::string_view text) {
    std::size_t offset = 0;  // position of `body` within `text`, for the fault description
    std::string_view body = text;
    if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, 36);
        offset = 1;
    } else if (text.size() != 32 && text.size() != 36) {
        return fail("invalid length: expected 32, 36, 38 or 45 characters, found " + std::to_string(text.size()));
    }
    // Both wrapped forms leave 36 characters, so hyphens are required inside them.
    const bool hyphenated = body.size() == 36;
    Uuid u;
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        bool dash_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash_here) {
            if (c != '-')
                return fail("invalid group separator: expected `-`, found `" + char_text(c) + "` at " +
                            std::to_string(offset + i + 1));
            continue;
        }
        int v = hex_value(c);
        // Positions count from 1 in the whole text: a bad first digit after an opening brace is
        // reported at 2.
        if (v < 0)
            return fail("invalid character: expected one of [0-9a-fA-F-], found `" + char_text(c) + "` at " +
                        std::to_string(offset + i + 1));
        // The high digit comes first: "a7" stores 0xa0, then ORs in 7.
        if (nibble % 2 == 0) u.bytes[nibble / 2] = static_cast<std::uint8_t>(v << 4);
        else u.bytes[nibble / 2] |= static_cast<std::uint8_t>(v);
        ++nibble;
    }
    return u;
}

}  // namespace pal::config
