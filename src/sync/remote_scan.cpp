#include "sync/remote_scan.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sync/excludes.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::sync {
namespace {

using sftp::SftpSession;

// Folders listed side by side (each listing keeps a few READDIRs in flight): the
// server is kept busy while answers travel back, instead of one round trip at a time.
constexpr int kWalkers = 8;

struct Folder {
    std::string path;                      // as sent to the server ("" for the base "/")
    std::vector<RemoteScanEntry> entries;  // its own entries, in listing order
    std::vector<std::size_t> children;     // per entry: the index of its folder, or kNone
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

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

// One whole listing (the empty path is the root).
sftp::SftpResult<std::vector<sftp::DirEntry>> list_folder(SftpSession& s, const std::string& path) {
    return s.list_dir(path.empty() ? std::string_view("/") : std::string_view(path));
}

class RemoteWalk {
public:
    RemoteWalk(SftpSession& s, std::string_view base, std::span<const std::string> excludes)
        : s_(s), base_(base), excludes_(excludes) {}

    VoidResult run(std::string_view dir) {
        folders_.push_back({std::string(dir), {}, {}});
        queue_.push_back(0);
        std::vector<std::thread> walkers;
        for (int i = 0; i < kWalkers; ++i) walkers.emplace_back([this] { work(); });
        for (auto& w : walkers) w.join();
        if (error_) return std::unexpected(*error_);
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
    void work() {
        std::unique_lock g(m_);
        for (;;) {
            cv_.wait(g, [&] { return error_ || !queue_.empty() || busy_ == 0; });
            if (error_ || queue_.empty()) break;  // failed, or nothing queued and nobody busy
            const std::size_t index = queue_.front();
            queue_.pop_front();
            ++busy_;
            const std::string path = folders_[index].path;
            g.unlock();
            auto listed = list_folder(s_, path);
            g.lock();
            --busy_;
            if (!listed) error_ = Error("Failed to list " + utf8_lossy(path.empty() ? "/" : path) + ": " +
                                        listed.error().text);
            else if (!error_)
                if (auto r = take(index, *listed); !r) error_ = r.error();
            cv_.notify_all();
        }
        cv_.notify_all();
    }

    // Runs under the lock.
    VoidResult take(std::size_t index, std::vector<sftp::DirEntry>& batch) {
        const std::string dir = folders_[index].path;  // copy: folders_ grows below
        for (auto& e : batch) {
            if (e.name == "." || e.name == "..") continue;
            if (e.name.empty() || e.name.find('/') != std::string::npos || e.name.find('\0') != std::string::npos)
                return fail("The server listed an impossible file name in " + utf8_lossy(dir.empty() ? "/" : dir) +
                            ": " + utf8_lossy(e.name));
            std::string full = child_path(dir, e.name);
            const auto& a = e.attrs;
            const bool is_dir = a.is_dir();
            // Without permissions the kind is unknown and the entry counts as a file.
            if (a.permissions && !is_dir && !a.is_regular() && !a.is_symlink()) continue;
            std::string rel(rel_of(full, base_));
            if (is_excluded(rel, excludes_)) continue;  // a folder: not listed, nothing below can count
            RemoteScanEntry r{std::move(rel), a.size.value_or(0), a.mtime.value_or(0), is_dir};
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

    SftpSession& s_;
    std::string base_;
    std::span<const std::string> excludes_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Folder> folders_;
    std::deque<std::size_t> queue_;
    int busy_ = 0;
    std::optional<Error> error_;
};

}  // namespace

Result<std::vector<RemoteScanEntry>> scan_remote_tree(sftp::SftpClient& client, std::string_view dir,
                                                      std::string_view base, std::span<const std::string> excludes) {
    RemoteWalk walk(*client.session, base, excludes);
    if (auto r = walk.run(dir); !r) return std::unexpected(r.error());
    return walk.in_walk_order();
}

}  // namespace pal::sync
