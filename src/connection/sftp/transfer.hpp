#pragma once
// The transfer engine: one file between the local disk and a remote host, streamed
// (memory stays bounded whatever the size) with a window of requests in flight.
// Uploads go to a temporary name, are checked by size and then swapped into place;
// downloads go to a temporary file beside the target, renamed over it on success.
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "connection/sftp/client.hpp"
#include "util/error.hpp"

namespace pal::sftp {

class CancelToken;  // see transfer.cpp / cancel.hpp: a per-host cancel generation

// Uploads `local` to `remote`, stopping with "Cancelled by user" once `cancel` fires.
// `times` (access and modification) are given to the new file before it takes the
// name; a server that refuses them only costs a warning in the log.
VoidResult upload_file_cancellable(SftpClient& client, const std::filesystem::path& local, std::string_view remote,
                                   const CancelToken& cancel, const std::optional<Attrs>& times = std::nullopt);
// The same with a private token nothing can fire.
VoidResult upload_file(SftpClient& client, const std::filesystem::path& local, std::string_view remote,
                       const std::optional<Attrs>& times = std::nullopt);
// Copies `remote` into `local`.
VoidResult download_file(SftpClient& client, std::string_view remote, const std::filesystem::path& local);

}  // namespace pal::sftp
