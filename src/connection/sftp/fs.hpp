#pragma once
// Remote folder operations built on the protocol session: creation with parents
// (and the shell fallback), removal and copy of whole trees.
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

// Copies a folder tree to another path on the same host.
VoidResult copy_remote_dir(SftpClient& client, std::string_view src, std::string_view dst);

}  // namespace pal::sftp
