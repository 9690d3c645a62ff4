#pragma once
// The content of "palisandrix.key" as JSON: {"Plain":[32 numbers]} or
// {"Encrypted":{"salt":"<22 chars>","nonce":[12 numbers],"ciphertext":[48 numbers]}}.
#include <string>
#include <string_view>

#include "config/crypto.hpp"

namespace pal::config {

struct KeyEnvelope {
    enum class Kind { Plain, Encrypted };
    Kind kind = Kind::Plain;
    Bytes key;  // Plain: the data key (length checked by the caller)
    std::string salt;  // Encrypted: the Argon2id salt text
    Bytes nonce;
    Bytes ciphertext;  // wrapped key followed by the tag

    static KeyEnvelope plain(std::span<const std::uint8_t> key) {
        KeyEnvelope e;
        e.key.assign(key.begin(), key.end());
        return e;
    }
};

// Compact, no white space; byte strings as arrays of decimal numbers.
std::string write_key_envelope(const KeyEnvelope& envelope);
// Strict: one object with exactly one member, `Plain` or `Encrypted`; the error text
// carries the position.
Result<KeyEnvelope> read_key_envelope(std::string_view text);

}  // namespace pal::config
