#pragma once
// Local file names that the download and clipboard commands derive from a path.
#include <optional>
#include <string>
#include <string_view>

namespace pal::sftp {

// The last component of `path` read as a local path whose parts '/' and '\' both
// separate; "." parts and a trailing separator are ignored. Invalid UTF-8 becomes
// U+FFFD. nullopt when there is none (empty, a root, or a last part "..").
std::optional<std::string> last_path_component(std::string_view path);

}  // namespace pal::sftp
