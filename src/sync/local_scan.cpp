/*
 * Walks a local folder depth first into a map keyed by relative path. scan_local_tree checks the
 * base and seeds the ancestor list with its identity; LocalWalk then reads one folder completely,
 * closes it, records its entries and descends. The ancestor list is shared through the recursion
 * as a stack, so it holds just the folders on the way down to the current one. The first error
 * ends the walk and the partial map is dropped.
 */
#include "sync/local_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "sync/excludes.hpp"
#include "util/fd_io.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::sync {
namespace {

// A folder on the current path, recognised by device and inode because a link can reach it under
// another name.
struct Ancestor {
    dev_t dev;
    ino_t ino;
    std::string path;
};

struct Child {
    std::string name;
    struct stat st;
};

Error io_error(const std::string& path, int err) {
    return Error("IO error for operation on " + utf8_lossy(path) + ": " + errno_text(err));
}

class LocalWalk {
public:
    LocalWalk(std::span<const std::string> excludes, TreeMap& out) : excludes_(excludes), out_(out) {}

    VoidResult walk(const std::string& dir, const std::string& rel_prefix, std::vector<Ancestor>& ancestors) {
        auto children = read_children(dir);
        if (!children) return std::unexpected(children.error());
        for (auto& c : *children) {
            std::string full = join(dir, c.name);
            std::string rel = rel_prefix.empty() ? c.name : rel_prefix + "/" + c.name;
            const bool is_dir = S_ISDIR(c.st.st_mode);
            if (!is_dir && !S_ISREG(c.st.st_mode)) continue;  // FIFO, socket, device: never planned
            if (is_dir)
                for (const auto& a : ancestors)
                    if (a.dev == c.st.st_dev && a.ino == c.st.st_ino)
                        return fail("File system loop found: " + utf8_lossy(full) + " points to an ancestor " +
                                    utf8_lossy(a.path));
            if (!is_excluded(rel, excludes_)) out_.insert_or_assign(rel, meta_of(c.st));
            if (is_dir) {
                // Pushed for the descent only: two links side by side to the same folder are both
                // walked, since neither is an ancestor of the other.
                ancestors.push_back({c.st.st_dev, c.st.st_ino, full});
                auto r = walk(full, rel, ancestors);
                ancestors.pop_back();
                if (!r) return r;
            }
        }
        return {};
    }

private:
    // The whole listing with each entry's metadata (links followed), read before any
    // sub-folder is entered so only one folder is open at a time.
    Result<std::vector<Child>> read_children(const std::string& dir) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(io_error(dir, errno));
        UniqueDir d(::fdopendir(fd));
        if (!d) {
            // After a failed fdopendir the descriptor is still ours to close, and errno is saved
            // first because close may change it.
            int err = errno;
            ::close(fd);
            return std::unexpected(io_error(dir, err));
        }
        std::vector<Child> out;
        for (;;) {
            // readdir returns null both at the end and on an error; errno alone tells them apart,
            // so it is cleared before each call.
            errno = 0;
            dirent* e = ::readdir(d.get());
            if (!e) {
                if (errno != 0) return fail(errno_text(errno));
                break;
            }
            std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            Child c{std::string(name), {}};
            // Flag 0 follows links, so a link to a folder counts as a folder, and a dangling link
            // fails the scan.
            if (::fstatat(::dirfd(d.get()), e->d_name, &c.st, 0) != 0)
                return std::unexpected(io_error(join(dir, name), errno));
            out.push_back(std::move(c));
        }
        return out;
    }

    static std::string join(const std::string& dir, std::string_view name) {
        std::string p = dir;
        if (p.empty() || p.back() != '/') p.push_back('/');
        p.append(name);
        return p;
    }

    static SyncFileMeta meta_of(const struct stat& st) {
        SyncFileMeta m;
        m.is_dir = S_ISDIR(st.st_mode);
        // A negative value would wrap to a huge unsigned one, so it becomes 0: a time before 1970
        // counts as 0.
        m.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
        m.mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
        return m;
    }

    std::span<const std::string> excludes_;
    TreeMap& out_;
};

}  // namespace

Result<TreeMap> scan_local_tree(std::string_view local_path, std::span<const std::string> excludes) {
    const std::string base(local_path);
    struct stat st;
    if (::stat(base.c_str(), &st) != 0) return fail("Local path not found");
    TreeMap out;
    if (!S_ISDIR(st.st_mode)) return out;  // a file is only the base itself, which is never listed
    std::vector<Ancestor> ancestors{{st.st_dev, st.st_ino, base}};
    LocalWalk walk(excludes, out);
    if (auto r = walk.walk(base, "", ancestors); !r) return std::unexpected(r.error());
    return out;
}

}  // namespace pal::sync
