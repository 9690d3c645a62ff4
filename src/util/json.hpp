#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace pal {

// Key order matters for every record we send or store, so ordered_json is the default.
using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
inline std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Appends `s` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view s);

// Appends the bytes as a JSON array of numbers ("[104,105]") without building a Json tree:
// terminal output goes through here and one Json value per byte is far too slow.
void append_byte_array(std::string& out, const unsigned char* data, std::size_t len);

}  // namespace pal
