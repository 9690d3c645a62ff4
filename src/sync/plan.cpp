/*
 * Turns two trees into a sorted list of actions and serialises it. build_plan looks up the remote
 * partner of each local key, then takes the remote keys without a local one, so each path is
 * decided once; decide holds the rules. The sort comes last and puts a folder ahead of its
 * contents, so its CreateDir precedes the uploads into it.
 */
#include "sync/plan.hpp"

#include <algorithm>

#include "util/file_names.hpp"

namespace pal::sync {
namespace {

// a is newer than b by more than the 2 s that file systems round to.
bool newer(std::uint64_t a, std::uint64_t b) { return a > b && a - b > 2; }

SyncAction action(std::string_view rel_path, const char* direction, const char* reason, std::uint64_t size) {
    return SyncAction{std::string(rel_path), direction, reason, size};
}

}  // namespace

bool is_bidirectional(std::string_view mode) { return mode == "bidirectional"; }

std::optional<SyncAction> decide(std::string_view rel_path, const SyncFileMeta* l, const SyncFileMeta* r,
                                 bool bidi) {
    if (l && r) {
        if (l->is_dir || r->is_dir) return std::nullopt;  // a folder against anything: its contents decide
        // With local time 105 and remote 100 the gap of 5 uploads; with 102 and 100 the times
        // count as equal and the sizes decide.
        if (newer(l->mtime, r->mtime)) return action(rel_path, "Upload", "Newer Local", l->size);
        if (bidi && newer(r->mtime, l->mtime)) return action(rel_path, "Download", "Newer Remote", r->size);
        // Reached when the times are within 2 s, or in mirror mode also when the remote is newer:
        // equal sizes leave the pair alone, otherwise the local file wins.
        if (l->size == r->size) return std::nullopt;
        return action(rel_path, "Upload", "Size Mismatch", l->size);
    }
    if (l) {
        if (l->is_dir) return action(rel_path, "CreateDir", "New Dir", 0);
        return action(rel_path, "Upload", "New", l->size);
    }
    if (r) {
        if (r->is_dir) return std::nullopt;  // folders are never deleted or fetched as such
        if (bidi) return action(rel_path, "Download", "New Remote", r->size);
        return action(rel_path, "DeleteRemote", "Extraneous", 0);
    }
    return std::nullopt;
}

void sort_actions(std::vector<SyncAction>& actions) {
    std::stable_sort(actions.begin(), actions.end(), [](const SyncAction& a, const SyncAction& b) {
        // string_view compares as unsigned bytes, shorter first on a common prefix.
        return std::string_view(a.rel_path) < std::string_view(b.rel_path);
    });
}

SyncPlan build_plan(const TreeMap& local, const TreeMap& remote, bool bidi) {
    SyncPlan plan;
    auto add = [&](std::optional<SyncAction> a) {
        if (!a) return;
        // Only transfers count towards the totals, and the size is read before the action is moved
        // into the plan.
        if (a->direction == "Upload") plan.total_up_bytes += a->size;
        else if (a->direction == "Download") plan.total_down_bytes += a->size;
        plan.actions.push_back(std::move(*a));
    };
    for (const auto& [key, l] : local) {
        auto it = remote.find(key);
        add(decide(key, &l, it == remote.end() ? nullptr : &it->second, bidi));
    }
    // Keys with a local record were decided in the loop above; taking them again would plan them
    // twice.
    for (const auto& [key, r] : remote)
        if (!local.contains(key)) add(decide(key, nullptr, &r, bidi));
    sort_actions(plan.actions);
    return plan;
}

TreeMap to_tree_map(const std::vector<RemoteScanEntry>& entries) {
    TreeMap m;
    m.reserve(entries.size());
    for (const auto& e : entries) m.insert_or_assign(e.rel_path, SyncFileMeta{e.size, e.mtime, e.is_dir});
    return m;
}

Json to_json(const SyncAction& a) {
    Json j = Json::object();
    // The action holds the name's raw bytes, which may not be UTF-8, so the JSON carries their
    // text form.
    j["rel_path"] = file_name_text(a.rel_path);
    j["direction"] = a.direction;
    j["reason"] = a.reason;
    j["size"] = a.size;
    return j;
}

Json to_json(const SyncPlan& p) {
    Json actions = Json::array();
    for (const auto& a : p.actions) actions.push_back(to_json(a));
    Json j = Json::object();
    j["actions"] = std::move(actions);
    j["total_up_bytes"] = p.total_up_bytes;
    j["total_down_bytes"] = p.total_down_bytes;
    return j;
}

}  // namespace pal::sync
