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

// The largest inventory text saved or loaded ("Inventory larger than 64 MiB refused"):
// far above any real one, and a bound on what a small crafted stream can make us allocate.
inline constexpr std::size_t kMaxInventoryBytes = 64 * 1024 * 1024;

// zstd helpers: one frame at level 3; reading accepts several frames in a row and
// refuses output beyond `max_output` bytes.
Result<std::string> zstd_compress(std::string_view data, int level);
Result<std::string> zstd_decompress_stream(std::string_view data, std::size_t max_output = kMaxInventoryBytes);

}  // namespace pal::config
