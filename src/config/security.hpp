#pragma once
// The key file "palisandrix.key": creating it on first start, reading its three
// forms (a raw 32-byte key, a Plain envelope, an Encrypted envelope), unwrapping
// the data key with the master password and wrapping it again under a new one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/crypto.hpp"

namespace pal::config {

using DataKey = Key32;

// Associated data of the wrapped key (15 bytes).
inline constexpr std::string_view kKeyFileAad = "palisandrix-key";

// Ready carries the data key; Protected means the file holds an Encrypted envelope.
struct KeyStatus {
    std::optional<DataKey> key;
    bool protected_by_password() const { return !key.has_value(); }
};

Result<KeyStatus> load_data_key(const std::filesystem::path& key_file);
Result<DataKey> unlock_data_key(const std::filesystem::path& key_file, std::string_view password);
// No password, or one that is blank after trimming, writes a Plain envelope.
VoidResult set_key_password(const std::filesystem::path& key_file, const DataKey& key,
                            const std::optional<std::string>& new_password);
// Never fails: anything but a readable Encrypted envelope answers false.
bool key_file_is_encrypted(const std::filesystem::path& key_file);

}  // namespace pal::config
