#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace pal {

std::string_view trim_ascii(std::string_view s);
std::string to_lower_ascii(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char sep);
bool is_valid_utf8(std::string_view s);
// The length of the well-formed UTF-8 character at the start of `s`; 0 when there is none.
std::size_t utf8_char_length(std::string_view s);

// The longest start of UTF-8 text that is at most `max_bytes` long and ends at a
// character's end (a cut never splits a character).
std::string_view utf8_cut(std::string_view s, std::size_t max_bytes);
// Trims every Unicode White_Space character from both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);
// Splits UTF-8 text at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view s);

}  // namespace pal
