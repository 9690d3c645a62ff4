#pragma once
// The user's exclude strings, the one test both scans apply: an excluded name is
// left alone on both sides, neither deleted, fetched nor overwritten.
#include <span>
#include <string>
#include <string_view>

namespace pal::sync {

// True when any of `excludes` occurs in the relative path (plain, case-sensitive),
// matched against the text the page shows for it. Whatever excludes a folder also
// excludes everything below it, since their paths begin with the folder's.
bool is_excluded(std::string_view rel_path, std::span<const std::string> excludes);

}  // namespace pal::sync
