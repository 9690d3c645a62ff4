#pragma once
// UTF-8 text from untrusted bytes (remote command output): invalid sequences become
// U+FFFD, one per maximal invalid subpart, as the Unicode recommendation describes.
#include <string>
#include <string_view>
#include <vector>

namespace pal {

std::string utf8_lossy(std::string_view bytes);

// Splits valid UTF-8 text at runs of Unicode White_Space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

}  // namespace pal
