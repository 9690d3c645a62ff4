#pragma once
// The page's files packed into the executable at build time, and how a request
// path of the window finds one of them. No display needed: unit-tested directly.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal::framework {

struct PackedAsset {
    std::string_view key;     // "/" + path inside the ui folder, e.g. "/js/app.js"
    std::string_view packed;  // Brotli-compressed bytes
    std::size_t plain_size;
};

struct AssetTable {
    std::span<const PackedAsset> assets;       // sorted by key
    std::span<const std::string_view> script_hashes;  // "'sha256-...'" of every script file

    const PackedAsset* find(std::string_view key) const;
};

// The table generated for this executable (the product's page, or a test fixture).
const AssetTable& packed_assets();

// The asset that answers `request_path`: the exact file, else path + ".html", else
// path + "/index.html", else "index.html" (so unknown paths answer the page).
// nullptr only when the table has none of these.
const PackedAsset* resolve_asset(const AssetTable& table, std::string_view request_path);

// The asset's original bytes.
Result<std::string> unpack(const PackedAsset& asset);

// MIME type by the key's extension.
std::string_view content_type_for(std::string_view key);
bool is_html(std::string_view key);

}  // namespace pal::framework
