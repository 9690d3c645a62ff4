#include "sync/remote_scan.hpp"

#include <deque>
#include <future>
#include <string>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::sync {
namespace {

using sftp::SftpSession;

// Folders listed at once: enough to keep the server busy while answers travel back.
constexpr std::size_t kFoldersInFlight = 16;

struct Folder {
    std::string path;                   // as sent to the server
    std::vector<RemoteScanEntry> entries;  // its own entries, in listing order
    std::vector<std::size_t> children;  // per entry: the index of its folder, or npos
};

struct Open {
    std::size_t folder;
    sftp::Handle handle;
    std::future<sftp::SftpResult<std::vector<sftp::DirEntry>>> batch;
};

// The path of an entry of `dir`: "" + "/" + name stays "/name", as for the base "/".
std::string child_path(const std::string& dir, std::string_view name) {
    std::string p;
    p.reserve(dir.size() + 1 + name.size());
    p.append(dir).append("/").append(name);
    return p;
}

std::string_view rel_of(std::string_view full, std::string_view base) {
    full.remove_prefix(base.size());
    while (!full.empty() && full.front() == '/') full.remove_prefix(1);
    return full;
}

class RemoteWalk {
public:
    RemoteWalk(SftpSession& s, std::string_view base) : s_(s), base_(base) {}

    ~RemoteWalk() {
        for (auto& o : open_) s_.close_nowait(o.handle);
    }

    VoidResult run(std::string_view dir) {
        folders_.push_back({std::string(dir), {}, {}});
        queue_.push_back(0);
        while (!queue_.empty() || !open_.empty()) {
            while (open_.size() < kFoldersInFlight && !queue_.empty()) {
                auto r = open_folder(queue_.front());
                queue_.pop_front();
                if (!r) return r;
            }
            Open o = std::move(open_.front());
            open_.pop_front();
            auto batch = o.batch.get();
            if (!batch) {
                s_.close_nowait(o.handle);
                return list_error(o.folder, batch.error());
            }
            if (batch->empty()) {
                if (auto c = s_.close(o.handle); !c) return list_error(o.folder, c.error());
                continue;
            }
            if (auto r = take(o.folder, *batch); !r) {
                s_.close_nowait(o.handle);
                return r;
            }
            o.batch = s_.readdir_async(o.handle);
            open_.push_back(std::move(o));
        }
        return {};
    }

    // Every folder's entries, each folder's contents right after its own entry.
    std::vector<RemoteScanEntry> in_walk_order() {
        std::vector<RemoteScanEntry> out;
        struct Pos {
            std::size_t folder, next;
        };
        std::vector<Pos> stack{{0, 0}};
        while (!stack.empty()) {
            auto& top = stack.back();
            auto& f = folders_[top.folder];
            if (top.next == f.entries.size()) {
                stack.pop_back();
                continue;
            }
            const std::size_t i = top.next++;
            out.push_back(std::move(f.entries[i]));
            if (f.children[i] != kNone) stack.push_back({f.children[i], 0});
        }
        return out;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    VoidResult open_folder(std::size_t index) {
        const std::string& path = folders_[index].path;
        // The base "/" is kept as the empty text for forming paths; the server is asked for "/".
        auto h = s_.opendir(path.empty() ? std::string_view("/") : std::string_view(path));
        if (!h) return list_error(index, h.error());
        auto batch = s_.readdir_async(*h);
        open_.push_back({index, std::move(*h), std::move(batch)});
        return {};
    }

    VoidResult take(std::size_t index, std::vector<sftp::DirEntry>& batch) {
        for (auto& e : batch) {
            if (e.name == "." || e.name == "..") continue;
            const std::string dir = folders_[index].path;  // copy: folders_ may grow below
            std::string full = child_path(dir, e.name);
            if (e.name.empty() || e.name.find('/') != std::string::npos ||
                e.name.find('\0') != std::string::npos)
                return fail("The server listed an impossible file name in " + utf8_lossy(dir) + ": " +
                            utf8_lossy(e.name));
            if (!is_valid_utf8(e.name)) return fail("File name is not valid UTF-8: " + utf8_lossy(full));
            const auto& a = e.attrs;
            const bool is_dir = a.is_dir();
            // Without permissions the kind is unknown and the entry counts as a file.
            if (a.permissions && !is_dir && !a.is_regular() && !a.is_symlink()) continue;
            RemoteScanEntry r{std::string(rel_of(full, base_)), a.size.value_or(0), a.mtime.value_or(0), is_dir};
            std::size_t child = kNone;
            if (is_dir) {
                child = folders_.size();
                folders_.push_back({std::move(full), {}, {}});
                queue_.push_back(child);
            }
            folders_[index].entries.push_back(std::move(r));
            folders_[index].children.push_back(child);
        }
        return {};
    }

    VoidResult list_error(std::size_t index, const sftp::SftpError& e) const {
        const auto& p = folders_[index].path;
        return fail("Failed to list " + utf8_lossy(p.empty() ? "/" : p) + ": " + e.text);
    }

    SftpSession& s_;
    std::string base_;
    std::vector<Folder> folders_;
    std::deque<std::size_t> queue_;
    std::deque<Open> open_;
};

}  // namespace

Result<std::vector<RemoteScanEntry>> scan_remote_tree(sftp::SftpClient& client, std::string_view dir,
                                                      std::string_view base) {
    RemoteWalk walk(*client.session, base);
    if (auto r = walk.run(dir); !r) return std::unexpected(r.error());
    return walk.in_walk_order();
}

}  // namespace pal::sync
