#include "util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "util/encoding.hpp"

namespace pal {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no random source: nothing secret can be made safely
        }
        done += static_cast<std::size_t>(n);
    }
}

Uuid Uuid::random_v4() {
    Uuid u;
    random_bytes(u.bytes);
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

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() == 45 && (text.substr(0, 9) == "urn:uuid:" || text.substr(0, 9) == "URN:UUID:"))
        text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    std::string hex;
    if (text.size() == 36) {
        for (std::size_t i = 0; i < 36; ++i) {
            bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash_pos != (text[i] == '-')) return std::nullopt;
            if (!dash_pos) hex += text[i];
        }
    } else if (text.size() == 32) {
        hex = std::string(text);
    } else {
        return std::nullopt;
    }
    auto bytes = hex_decode(hex);
    if (!bytes) return std::nullopt;
    Uuid u;
    std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
    return u;
}

}  // namespace pal
