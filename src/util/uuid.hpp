#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal {

// Fills `out` from the operating system's random source (getrandom); aborts if it cannot.
void random_bytes(std::span<std::uint8_t> out);
// `n` random bytes in hex: a suffix that keeps a temporary name apart from others.
std::string random_hex(std::size_t n);

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid nil() { return {}; }
    static Uuid random_v4();
    // Accepts the four usual text forms: 32 hex digits, hyphenated 8-4-4-4-12,
    // the hyphenated form in braces, and "urn:uuid:" + hyphenated; hex digits in
    // either case. The error describes the fault ("invalid length: ...").
    static Result<Uuid> parse_text(std::string_view text);
    static std::optional<Uuid> parse(std::string_view text);

    bool is_nil() const;
    // 36 lower-case characters, 8-4-4-4-12.
    std::string to_string() const;

    auto operator<=>(const Uuid&) const = default;
};

}  // namespace pal

template <>
struct std::hash<pal::Uuid> {
    std::size_t operator()(const pal::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
