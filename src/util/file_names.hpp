#pragma once
// File names and paths between the file systems (any bytes but NUL) and the page
// (JSON text, which the web view keeps only when it is valid UTF-8).
//
// A byte that is not part of a well-formed UTF-8 character is written as U+FFFD
// followed by the tag U+E0100 + (byte - 0x80), a variation selector: the page draws
// the pair as one character (a box with the fonts here, unlike a real U+FFFD), and
// the name it sends back leads to the real bytes. Surrogate escapes would not be
// UTF-8, and a lone private-use character would read as another real name. Valid
// UTF-8 is written unchanged, except the one sequence that would read as an escape:
// U+FFFD directly followed by such a tag, whose U+FFFD is then written as three
// escaped bytes. So every byte string has exactly one text and every text at most
// one byte string: two files never show one name.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal {

// The name or path as the page gets it: always valid UTF-8.
std::string file_name_text(std::string_view bytes);

// The bytes a text from the page names: the escapes undone. A text that
// file_name_text would not write (an escape that spells part of a character, or
// text that is not UTF-8) is refused with a reason naming it, so no file has two names.
Result<std::string> file_name_bytes(std::string_view text);

}  // namespace pal
