#pragma once
// The local side of a sync: every regular file and folder below a base folder,
// links followed, keyed by its relative path.
#include <span>
#include <string>
#include <string_view>

#include "sync/sync_types.hpp"
#include "util/error.hpp"

namespace pal::sync {

// Walks `local_path` (used as given). An excluded entry (is_excluded) is left out,
// though an excluded folder is still entered: an unreadable folder or a link loop
// below it still fails the scan. Other kinds of file (FIFOs, sockets, devices) are
// left out: reading them could block or never end. Fails on the first unreadable
// folder or entry and on a link back to an ancestor. Keys keep the names' bytes,
// UTF-8 or not; excludes are matched against the text the page shows for them.
Result<TreeMap> scan_local_tree(std::string_view local_path, std::span<const std::string> excludes);

}  // namespace pal::sync
