#pragma once
// File rules of the data folder: files are 0600 and replaced atomically.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "util/error.hpp"

namespace pal {

// Writes `data` to a temporary file in the same folder (0600), fsyncs it, renames
// it over `path` and fsyncs the folder, so a reader sees the old or the new file whole.
VoidResult write_file_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> data);

// Like write_file_atomic, but never replaces an existing file: fails with
// errno EEXIST text when `path` already exists (link(2) of the finished temporary file).
// `existed` is set when that is why it failed.
VoidResult write_file_exclusive(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                                bool* existed = nullptr);

Result<std::string> read_file(const std::filesystem::path& path);

// The executable's folder when it is writable, else $XDG_DATA_HOME/palisandrix
// (default ~/.local/share/palisandrix), created 0700.
std::filesystem::path default_data_dir();

// Makes `dir` and its missing parents with mode 0700, then checks that it is a folder
// we can write. The error text is the system's reason.
VoidResult prepare_data_dir(const std::filesystem::path& dir);

// The folder of the running executable, or "." when it cannot be found.
std::filesystem::path executable_dir();

// A private 0700 folder for this process's temporary files ("palisandrix-XXXXXX"
// under the system's temporary folder), created on first use. This process holds a
// flock on it while it runs, which marks it as in use.
Result<std::filesystem::path> private_temp_dir();

// At the end of the process: removes the folder of private_temp_dir, if one was made.
void remove_private_temp_dir();

// At start-up: removes the private temporary folders that crashed runs left in `base`
// (by default the system's temporary folder): only folders with our name pattern,
// owned by this user, mode 0700, unchanged for 10 minutes and not locked by a running
// process; links are never followed.
void remove_stale_private_temp_dirs();
void remove_stale_private_temp_dirs(const std::filesystem::path& base);

}  // namespace pal
