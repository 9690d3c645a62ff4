#pragma once
// Records of a folder sync: what the two scans find, and the plan the dry run answers.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace pal::sync {

struct SyncFileMeta {
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;  // whole seconds since 1970; 0 when absent or earlier
    bool is_dir = false;
};

// Relative path ("a/b.txt": "/" between components, no leading "/"; the names' own
// bytes, which the page gets as file_name_text) to its record.
using TreeMap = std::unordered_map<std::string, SyncFileMeta>;

struct RemoteScanEntry {
    std::string rel_path;
    std::uint64_t size = 0;
    std::uint64_t mtime = 0;
    bool is_dir = false;
};

struct SyncAction {
    std::string rel_path;
    std::string direction;  // "Upload", "Download", "CreateDir", "DeleteRemote"
    std::string reason;
    std::uint64_t size = 0;

    bool operator==(const SyncAction&) const = default;
};

struct SyncPlan {
    std::vector<SyncAction> actions;
    std::uint64_t total_up_bytes = 0;
    std::uint64_t total_down_bytes = 0;
};

}  // namespace pal::sync
