#include "sync/execute.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_set>
#include <vector>

#include "connection/sftp/fs.hpp"
#include "connection/sftp/transfer.hpp"
#include "sync/paths.hpp"
#include "util/log.hpp"

namespace pal::sync {
namespace {

constexpr const char* kLogTarget = "palisandrix::sync::execute";

std::optional<std::uint32_t> to_wire_time(time_t t) {
    if (t < 0 || static_cast<std::uint64_t>(t) > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(t);
}

// The times the upload is to carry, read before the upload so a file changed while
// it travels still looks newer next time.
std::optional<sftp::Attrs> local_times(const struct stat& st) {
    auto a = to_wire_time(st.st_atim.tv_sec), m = to_wire_time(st.st_mtim.tv_sec);
    if (!a || !m) return std::nullopt;
    sftp::Attrs attrs;
    attrs.atime = *a;
    attrs.mtime = *m;
    return attrs;
}

void set_local_times(const std::filesystem::path& local, const std::optional<sftp::Attrs>& remote) {
    if (!remote || !remote->mtime) return;
    timespec ts[2];
    if (remote->atime) ts[0] = {static_cast<time_t>(*remote->atime), 0};
    else ts[0] = {0, UTIME_NOW};
    ts[1] = {static_cast<time_t>(*remote->mtime), 0};
    if (::utimensat(AT_FDCWD, local.c_str(), ts, 0) != 0)
        log::warn(kLogTarget, "Could not set the modification time of {}: {}", local.string(), errno_text(errno));
}

// The upload `a` would be, looked at now, when it may be sent ahead of its turn:
// a regular file whose folder is already made (sending it ahead changes nothing
// but its own temporary name).
std::optional<sftp::UploadSeries::Item> upload_ahead(const SyncAction& a, std::string_view local_base,
                                                     std::string_view base,
                                                     const std::unordered_set<std::string>& created_dirs) {
    if (a.direction != "Upload" || !check_rel_path(a.rel_path)) return std::nullopt;
    sftp::UploadSeries::Item item{local_path_of(local_base, a.rel_path), remote_path_of(base, a.rel_path), {}, 0};
    if (!created_dirs.contains(std::string(remote_parent(item.remote)))) return std::nullopt;
    struct stat st;
    if (::stat(item.local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    item.times = local_times(st);
    item.size = static_cast<std::uint64_t>(st.st_size);
    return item;
}

}  // namespace

VoidResult execute_plan(sftp::SftpClient& client, std::string_view local_base, std::string_view remote_base,
                        std::span<const SyncAction> actions) {
    const std::string_view base = trim_remote_base(remote_base);
    std::unordered_set<std::string> created_dirs;
    sftp::UploadSeries uploads(client);
    // The uploads right after the current action that may be sent ahead, each looked
    // at once: the actions from ahead_end - ahead.size() to ahead_end - 1.
    std::vector<sftp::UploadSeries::Item> ahead;
    std::size_t ahead_end = 0;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        const SyncAction& a = actions[i];
        const std::string& rel = a.rel_path;
        if (auto ok = check_rel_path(rel); !ok) return std::unexpected(ok.error());
        const auto local = local_path_of(local_base, rel);
        const std::string remote = remote_path_of(base, rel);

        if (a.direction == "Upload") {
            const std::string parent(remote_parent(remote));
            if (!created_dirs.contains(parent)) {
                if (auto r = sftp::create_remote_dir_all(client, parent); !r)
                    return fail("Failed to create remote dir " + parent + ": ", r.error());
                created_dirs.insert(parent);
            }
            // The plan may be older than the tree: a FIFO or device put there since
            // would block the upload or never end.
            struct stat st;
            sftp::UploadSeries::Item item{local, remote, {}, 0};
            if (::stat(local.c_str(), &st) == 0) {
                if (!S_ISREG(st.st_mode)) return fail("Failed to upload " + rel + ": Not a regular file");
                item.times = local_times(st);
                item.size = static_cast<std::uint64_t>(st.st_size);
            }
            // Those of this action and the ones before it are gone.
            const std::size_t first = ahead_end - ahead.size();
            const std::size_t gone = std::min(ahead.size(), i + 1 - std::min(first, i + 1));
            ahead.erase(ahead.begin(), ahead.begin() + static_cast<std::ptrdiff_t>(gone));
            if (ahead.empty()) ahead_end = i + 1;
            for (; ahead_end < actions.size() && ahead.size() < sftp::UploadSeries::kMaxAhead; ++ahead_end) {
                auto n = upload_ahead(actions[ahead_end], local_base, base, created_dirs);
                if (!n) break;
                ahead.push_back(std::move(*n));
            }
            // The upload sets the times itself, on the handle, in the same round trip as its close.
            if (auto r = uploads.upload(item, ahead); !r)
                return fail("Failed to upload " + rel + ": ", r.error());
        } else if (a.direction == "Download") {
            if (local.has_parent_path()) {
                std::error_code ec;
                std::filesystem::create_directories(local.parent_path(), ec);
                if (ec) return fail("Failed to create local dir: " + ec.message());
            }
            auto st = client.session->stat(remote);
            std::optional<sftp::Attrs> times;
            if (st) times = std::move(*st);
            if (auto r = sftp::download_file(client, remote, local); !r)
                return fail("Failed to download " + rel + ": ", r.error());
            set_local_times(local, times);
        } else if (a.direction == "CreateDir") {
            if (auto r = sftp::create_remote_dir_all(client, remote); !r)
                return fail("Failed to create dir " + rel + ": ", r.error());
            created_dirs.insert(remote);
        } else if (a.direction == "DeleteRemote") {
            // Removes a link itself, never what it points to.
            if (auto r = sftp::remove_remote_path(client, remote, false); !r)
                return fail("Failed to delete remote " + rel + ": ", r.error());
        }
        // Any other direction is skipped.
    }
    return {};
}

}  // namespace pal::sync
