#pragma once
// "inventory.dat": a 12-byte nonce, then the AES-256-GCM sealed zstd frame of the
// compact inventory JSON, then the 16-byte tag. No header, no version.
#include <filesystem>
#include <string>
#include <string_view>

#include "config/models.hpp"
#include "config/security.hpp"

namespace pal::config {

// Associated data of the sealed inventory (21 bytes).
inline constexpr std::string_view kInventoryAad = "palisandrix-inventory";

// Replaces the file atomically, so a failed save leaves the old one whole.
VoidResult save_inventory(const AppConfig& config, const std::filesystem::path& path, const DataKey& key);
// A missing file, or one too short to hold a nonce, is the empty inventory.
Result<AppConfig> load_inventory(const std::filesystem::path& path, const DataKey& key);

// zstd helpers: one frame at level 3; reading accepts several frames in a row.
Result<std::string> zstd_compress(std::string_view data, int level);
Result<std::string> zstd_decompress_stream(std::string_view data);

}  // namespace pal::config
