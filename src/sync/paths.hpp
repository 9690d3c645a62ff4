#pragma once
// Where a planned action acts: both bases joined with the action's relative path.
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal::sync {

// The remote base without its trailing "/" ("/srv/www//" -> "/srv/www", "/" -> "").
std::string_view trim_remote_base(std::string_view base);

// A relative path from the page must stay below both bases: not empty, no NUL, no
// "\", not absolute ("/x" or a drive letter), no empty, "." or ".." component.
VoidResult check_rel_path(std::string_view rel_path);

std::filesystem::path local_path_of(std::string_view local_base, std::string_view rel_path);
std::string remote_path_of(std::string_view trimmed_remote_base, std::string_view rel_path);

// The folder part of a remote path: up to its last "/" ("" when there is none or it is the first).
std::string_view remote_parent(std::string_view remote_path);

}  // namespace pal::sync
