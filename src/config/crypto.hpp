#pragma once
// The primitives under the key file and the inventory file: AES-256-GCM with a
// 12-byte nonce and the 16-byte tag after the ciphertext, and Argon2id.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace pal::config {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Ciphertext followed by the tag. The error is the cipher's own text.
Result<Bytes> aes_gcm_seal(const Key32& key, const Nonce12& nonce, std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> aad);
// `sealed` is ciphertext + tag; any failed check is an error, and so is input without
// ciphertext (the tag alone or less).
Result<Bytes> aes_gcm_open(const Key32& key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad);

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32-byte output; the salt is passed as
// given (the key file hands over its salt text, not the bytes it encodes).
Result<Key32> derive_key_encryption_key(std::string_view password, std::string_view salt);

// 16 random bytes as 22 characters of unpadded standard base64.
std::string make_salt_text();
// 4 to 64 characters of [A-Za-z0-9+/.-]; the error says what is wrong.
VoidResult check_salt_text(std::string_view salt);

}  // namespace pal::config
