#pragma once
// The remote side of a sync: every folder and file below a remote base, listed over
// SFTP with several folders' READDIR requests in flight at once.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/sftp/client.hpp"
#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace pal::sync {

// Lists `dir` and everything below it; rel_path is the path below `base` (of which
// `dir` is `base` or a folder inside it). Results come in walk order: a folder's
// entry, then its contents, depth first. A folder that cannot be listed fails the
// scan: taking it for empty would plan the local copies of its files as new, and in
// mirror mode plan nothing to keep. FIFOs, sockets and devices are left out; a name
// that no file can have fails the scan. Paths keep the server's bytes, UTF-8 or not.
// An excluded entry (is_excluded, as on the local side) is left out, and an excluded
// folder is not listed: all below it is excluded too (a large node_modules costs
// nothing, and one that cannot be listed fails nothing).
Result<std::vector<RemoteScanEntry>> scan_remote_tree(sftp::SftpClient& client, std::string_view dir,
                                                      std::string_view base, std::span<const std::string> excludes);

}  // namespace pal::sync
