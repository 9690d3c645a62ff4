#pragma once
// The dry run's decision: pair the two trees by relative path and plan what moves.
#include <optional>
#include <string_view>
#include <vector>

#include "sync/sync_types.hpp"
#include "util/json.hpp"

namespace pal::sync {

// Only the exact text "bidirectional" selects the two-way rules; anything else mirrors.
bool is_bidirectional(std::string_view mode);

// The action for one relative path, given its local and remote records (either may
// be absent), or none when nothing needs doing.
std::optional<SyncAction> decide(std::string_view rel_path, const SyncFileMeta* local, const SyncFileMeta* remote,
                                 bool bidirectional);

// Ascending by the bytes of rel_path, a shorter prefix first ("a" < "a-b" < "a/b" < "b").
void sort_actions(std::vector<SyncAction>& actions);

// Every key of either side decided, sorted, with the byte totals.
SyncPlan build_plan(const TreeMap& local, const TreeMap& remote, bool bidirectional);

// The remote list as a map; a later entry of the same path replaces an earlier one.
TreeMap to_tree_map(const std::vector<RemoteScanEntry>& entries);

Json to_json(const SyncAction& action);
Json to_json(const SyncPlan& plan);

}  // namespace pal::sync
