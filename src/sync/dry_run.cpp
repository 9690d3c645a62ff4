/*
 * Runs the two scans one after the other, local first, so a bad local folder fails before the
 * server is asked anything. The remote base is trimmed and then looked up, which decides between
 * an empty tree and a real listing. Both sides end up as maps under the same kind of relative key,
 * which is what lets build_plan pair them.
 */
#include "sync/dry_run.hpp"

#include <chrono>

#include "sync/local_scan.hpp"
#include "sync/paths.hpp"
#include "sync/plan.hpp"
#include "sync/remote_scan.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace pal::sync {
namespace {

constexpr const char* kLogTarget = "palisandrix::sync::dry_run";

long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

Result<SyncPlan> dry_run(sftp::SftpClient& client, std::string_view local_path, std::string_view remote_path,
                         std::string_view mode, std::span<const std::string> excludes) {
    auto started = std::chrono::steady_clock::now();
    auto local = scan_local_tree(local_path, excludes);
    if (!local) return fail("Local scan failed: ", local.error());
    log::debug(kLogTarget, "Local scan: {} entries in {} ms", local->size(), ms_since(started));
    started = std::chrono::steady_clock::now();

    // Trimming turns "/" into "", which the scan takes as the root; stat needs the slash put back.
    const std::string base(trim_remote_base(remote_path));
    TreeMap remote;
    // Only a base that is not there yet is an empty side; any other failure (no
    // permission, a lost connection) would make every local file look new.
    auto st = client.session->stat(base.empty() ? std::string_view("/") : std::string_view(base));
    if (!st) {
        if (st.error().status != sftp::Status::NoSuchFile)
            return fail("Remote scan failed: Failed to stat " + utf8_lossy(base.empty() ? "/" : base) + ": " +
                        st.error().text);
    } else {
        // The base is both start and prefix, so keys are relative to it like the local ones:
        // "/srv/www/a/b" becomes "a/b".
        auto entries = scan_remote_tree(client, base, base, excludes);
        if (!entries) return fail("Remote scan failed: ", entries.error());
        remote = to_tree_map(*entries);
    }
    log::debug(kLogTarget, "Remote scan: {} entries in {} ms", remote.size(), ms_since(started));
    return build_plan(*local, remote, is_bidirectional(mode));
}

}  // namespace pal::sync
