#pragma once
// Remote folder operations built on the protocol session: creation with parents
// (and the shell fallback), removal and copy of whole trees.
#include <string>
#include <string_view>

#include "connection/sftp/client.hpp"
#include "util/error.hpp"

namespace pal::sftp {

// Makes `path` and every missing parent over SFTP, and when that fails through the
// host's shell (mkdir -p). Errors: "Directory creation failed: " + SSH error,
// "Failed to create directory via SFTP and Shell fallback".
VoidResult create_remote_dir_all(SftpClient& client, std::string_view path);

// Removes a file, or a folder (with everything in it when `recursive`). Links are
// removed themselves, never followed.
VoidResult remove_remote_path(SftpClient& client, std::string_view path, bool recursive);

// Copies a folder tree to another path on the same host. A destination that is the
// source or lies inside it is refused; a destination folder that cannot be made is
// reported ("Failed to create directory '<path>': " + cause).
VoidResult copy_remote_dir(SftpClient& client, std::string_view src, std::string_view dst);

// Copies one remote file to another path, emptying an existing destination.
// Errors: "Failed to open source: ", "Failed to create dest: " + cause, else the cause.
VoidResult copy_remote_file(SftpSession& session, std::string_view src, std::string_view dst);

// Whether `dst` names `src` itself or a path below it, judged by the text of both
// (empty and "." pieces ignored). A relative and an absolute path are never judged alike.
enum class CopyOverlap { None, Same, Inside };
CopyOverlap copy_overlap(std::string_view src, std::string_view dst);

// `dir` and `name` joined by one "/" (none added when `dir` already ends with one).
std::string join_remote_path(std::string_view dir, std::string_view name);

// `text` as one word for a POSIX shell: in single quotes, each ' written as '\''.
std::string shell_single_quote(std::string_view text);

}  // namespace pal::sftp
