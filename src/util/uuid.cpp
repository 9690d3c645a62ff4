/*
 * Draws random bytes from the kernel, builds version 4 UUIDs from them, and converts UUIDs to and
 * from text. Randomness comes through random_bytes, which either fills the whole span or ends the
 * process, so its callers have no failure to handle. Parsing is done in parse_text alone; parse
 * runs the same check and drops the reason for a refusal.
 */
#include "util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "util/encoding.hpp"

namespace pal {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Bytes outside printable ASCII become an escape such as \x0a, so a fault text stays ASCII
// whatever the input held.
std::string char_text(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) return std::string(1, c);
    static const char* digits = "0123456789abcdef";
    return std::string("\\x") + digits[u >> 4] + digits[u & 15];
}

}  // namespace


void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no random source: nothing secret can be made safely
        }
        // getrandom may give fewer bytes than asked for; the next round asks for the rest.
        done += static_cast<std::size_t>(n);
    }
}

std::string random_hex(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    random_bytes(b);
    return hex_encode(b);
}

Uuid Uuid::random_v4() {
    Uuid u;
    random_bytes(u.bytes);
    // Six of the 128 bits are fixed: the high half of byte 6 is the version (0xAB becomes 0x4B),
    // the top two bits of byte 8 are the variant (0xFF becomes 0xBF).
    u.bytes[6] = (u.bytes[6] & 0x0F) | 0x40;
    u.bytes[8] = (u.bytes[8] & 0x3F) | 0x80;
    return u;
}

bool Uuid::is_nil() const {
    for (auto b : bytes)
        if (b) return false;
    return true;
}

std::string Uuid::to_string() const {
    std::string hex = hex_encode(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

Result<Uuid> Uuid::parse_text(std::string_view text) {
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
    // A body taken out of braces or the urn prefix is 36 long, so only bare text can come without
    // hyphens.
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
        // Positions count from 1 in the caller's text: in the braced form a bad first digit has i
        // = 0 and offset = 1, and is reported at 2.
        if (v < 0)
            return fail("invalid character: expected one of [0-9a-fA-F-], found `" + char_text(c) + "` at " +
                        std::to_string(offset + i + 1));
        // High half first: `a7` stores 0xA0, then ors in 7. Both body lengths hold 32 digits, so
        // nibble / 2 stays below 16.
        if (nibble % 2 == 0) u.bytes[nibble / 2] = static_cast<std::uint8_t>(v << 4);
        else u.bytes[nibble / 2] |= static_cast<std::uint8_t>(v);
        ++nibble;
    }
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    auto r = parse_text(text);
    if (!r) return std::nullopt;
    return *r;
}

}  // namespace pal
