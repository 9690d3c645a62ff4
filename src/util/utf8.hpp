#pragma once
// UTF-8 text from untrusted bytes (remote command output): invalid sequences become
// U+FFFD, one per maximal invalid subpart, as the Unicode recommendation describes.
#include <string>
#include <string_view>

namespace pal {

std::string utf8_lossy(std::string_view bytes);

}  // namespace pal
