#pragma once
// The "LOCAL" branches of the file commands: the same records and order as the
// remote side, with the operating system's error texts. Paths are the file system's
// bytes (the commands read them with file_path) and are used unchanged otherwise
// (relative ones resolve against the working folder).
#include <string_view>
#include <vector>

#include "connection/sftp/file_entry.hpp"
#include "util/error.hpp"

namespace pal::localfs {

// The host id under which the file commands work on this computer's files.
inline constexpr std::string_view kLocalHostId = "LOCAL";
inline bool is_local_host(std::string_view host_id) { return host_id == kLocalHostId; }

// Entries read without following links; an entry that vanished while the folder
// was read is left out. An empty path or "." lists the working folder.
Result<std::vector<sftp::FileEntry>> local_list_dir(std::string_view path);

// Under the common size rule; `size` stays 0 for local files.
Result<sftp::FileContent> local_read_file(std::string_view path);

// Creates the file or replaces its whole content.
VoidResult local_write_file(std::string_view path, std::string_view content);

// A folder with its missing parents (an existing folder is fine), or a new empty
// file (an existing file is never touched: the call fails instead).
VoidResult local_create_entry(std::string_view path, bool is_dir);

// Copies one file (following links), replacing an existing destination file.
// Errors: "Directory copy not supported locally yet", and a refusal when the
// destination is the source itself.
VoidResult copy_local_file(std::string_view src, std::string_view dst);

// Recursive: a folder with everything below it, links removed themselves and never
// followed. Not recursive: one file (or link); a folder fails.
VoidResult local_delete(std::string_view path, bool recursive);

VoidResult local_rename(std::string_view src, std::string_view dst);

}  // namespace pal::localfs
