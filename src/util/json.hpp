#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal {

// Key order matters for every record we send or store, so ordered_json is the default.
using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
inline std::string dump_json(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The deepest nesting of arrays and objects accepted from outside (request lines,
// bridge messages, the inventory text). Copying, dumping and destroying a value
// recurse, so a deeper value could end the process on a full stack.
inline constexpr int kMaxJsonDepth = 256;

// Describes a JSON value the way the argument errors word it
// ("integer `22`", "string \"22\"", "floating point `22.5`", "null", "map", ...).
std::string describe_json_value(const Json& v);

// "invalid type: <described>, expected <expected>", the text of every wrongly typed
// value; `described` is describe_json_value's (or a reader's) wording of it.
std::string invalid_type_text(std::string_view described, std::string_view expected);

// "nested deeper than 256 levels"
std::string json_too_deep_text();

// JSON text from outside, read in one pass without building anything nested deeper
// than kMaxJsonDepth.
struct JsonInput {
    Json value;                  // what was read; on a depth fault, without the deep parts
    std::optional<Error> error;  // the parse fault with its position, or the depth fault
    bool too_deep = false;       // the fault is the depth
    // On a depth fault inside a top-level object: the member that holds the deep value.
    std::optional<std::string> deep_member;
    // The top-level member named by read_json_input's `salvage`, when it was read whole
    // before a fault (a request's id, to answer a broken line under it).
    std::optional<Json> salvaged;
};
JsonInput read_json_input(std::string_view text, std::string_view salvage = {});

// The value, or the fault's text ("syntax error ... at line 1, column 5", or
// "nested deeper than 256 levels", naming the top-level member when there is one).
Result<Json> parse_json(std::string_view text);

// Appends `s` as a JSON string literal (quotes included) to `out`.
void append_json_string(std::string& out, std::string_view s);

// Appends the bytes as a JSON array of numbers ("[104,105]") without building a Json tree:
// terminal output goes through here and one Json value per byte is far too slow.
void append_byte_array(std::string& out, const unsigned char* data, std::size_t len);

// Adds `"field":[bytes]` as the last key of `object`, compact JSON object text ("{}" or "{...}").
void append_byte_field(std::string& object, std::string_view field, const unsigned char* data, std::size_t len);

}  // namespace pal
