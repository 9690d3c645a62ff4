/*
 * Maps a request path to one of the Brotli-packed page files, restores its bytes and names its
 * MIME type. resolve_asset turns the path into candidate keys and asks AssetTable::find for each
 * in turn; the asset found goes to unpack, and its key, not the request path, suits
 * content_type_for, since a fallback may have changed the extension.
 */
#include "framework/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace pal::framework {

const PackedAsset* AssetTable::find(std::string_view key) const {
    // The binary search relies on the table being sorted by this same byte order; an unsorted
    // table would hide keys that are present.
    auto it = std::lower_bound(assets.begin(), assets.end(), key,
                               [](const PackedAsset& a, std::string_view k) { return a.key < k; });
    if (it == assets.end() || it->key != key) return nullptr;
    return &*it;
}

const PackedAsset* resolve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view path = request_path;
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string p = path.empty() ? std::string("index.html") : std::string(path.starts_with('/') ? path.substr(1) : path);
    // "/docs/" becomes p = "docs" and tries "/docs", "/docs.html", "/docs/index.html", then
    // "/index.html"; "/" leaves an empty path, so p is "index.html".
    for (const std::string& key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")})
        if (const PackedAsset* a = table.find(key)) return a;
    return nullptr;
}

Result<std::string> unpack(const PackedAsset& asset) {
    std::string out(asset.plain_size, '\0');
    size_t size = out.size();
    auto rc = BrotliDecoderDecompress(asset.packed.size(), reinterpret_cast<const uint8_t*>(asset.packed.data()),
                                      &size, reinterpret_cast<uint8_t*>(out.data()));
    // size went in as the capacity and comes back as the bytes written, so a longer stream fails
    // the decoder and a shorter one fails the comparison.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.plain_size)
        return fail("Failed to decompress asset " + std::string(asset.key));
    return out;
}

std::string_view content_type_for(std::string_view key) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".jpg", "image/jpeg"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    }};
    for (const auto& [ext, type] : kTypes)
        if (key.ends_with(ext)) return type;
    return "application/octet-stream";
}

bool is_html(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }

}  // namespace pal::framework
