// SyncAction records as the page sends them back, and the relative-path check that
// keeps each action below both bases.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "sync/action_reader.hpp"
#include "sync/paths.hpp"

using namespace pal;
using namespace pal::sync;

namespace {

void check_below_bases(const SyncAction& a) {
    if (!check_rel_path(a.rel_path)) return;
    fuzz::check(a.rel_path.find('\0') == std::string::npos, "a NUL passed the check");
    // Joined with the bases, an accepted path names something below either of them,
    // never the base itself, and in its plain form (no second name for one file).
    auto stays_in = [](const std::filesystem::path& joined, const char* base) {
        const auto normal = joined.lexically_normal();
        auto rel = normal.lexically_relative(base);
        return normal == joined && !rel.empty() && *rel.begin() != ".." && rel != ".";
    };
    fuzz::check(stays_in(local_path_of("/base/local", a.rel_path), "/base/local"), "a path leaves the local base");
    fuzz::check(stays_in(remote_path_of("/base/remote", a.rel_path), "/base/remote"), "a path leaves the remote base");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto actions = sync_actions_from_json(text))
        for (const auto& a : *actions) check_below_bases(a);
    if (auto action = sync_action_from_json(text)) check_below_bases(*action);
    // Any text as a path.
    check_below_bases(SyncAction{std::string(text), "Upload", "New", 0});
    return 0;
}
