/*
 * Converts the path to its displayed text once, then looks for each exclude string until one
 * matches.
 */
#include "sync/excludes.hpp"

#include "util/file_names.hpp"

namespace pal::sync {

bool is_excluded(std::string_view rel_path, std::span<const std::string> excludes) {
    if (excludes.empty()) return false;
    const std::string text = file_name_text(rel_path);
    for (const auto& x : excludes)
        if (text.find(x) != std::string::npos) return true;
    return false;
}

}  // namespace pal::sync
