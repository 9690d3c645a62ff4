#pragma once
// The analysis step of a sync: both trees scanned and paired into a sorted plan.
#include <span>
#include <string>
#include <string_view>

#include "connection/sftp/client.hpp"
#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace pal::sync {

// Changes nothing on either side; the excludes apply to both scans, so an excluded
// name gets no action. Errors: "Local scan failed: " + the walk's text,
// "Remote scan failed: " + the reason (a remote base that does not exist is no
// error: it is an empty side).
Result<SyncPlan> dry_run(sftp::SftpClient& client, std::string_view local_path, std::string_view remote_path,
                         std::string_view mode, std::span<const std::string> excludes);

}  // namespace pal::sync
