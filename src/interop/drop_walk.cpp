/*
 * Turns a dropped URI list into local paths, walks those paths on disk and renders the result as
 * JSON for the page. parse_uri_list yields raw paths, walk_dropped feeds them one by one to a
 * Walker, and files_dropped_payload converts the outcome. Walker recurses through folder() and
 * entry(), appending to one shared DropWalk, and keeps the chain of open folders to detect loops.
 * A failure on one entry is recorded as refused and the walk goes on with the next.
 */
#include "interop/drop_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "util/error.hpp"
#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::interop {

namespace {

constexpr std::string_view kNotLocal = "Not a local file";
constexpr std::string_view kBadUri = "Invalid file URI";
constexpr std::string_view kFolderLink = "Link to a folder, not followed";
constexpr std::string_view kFolderLoop = "Folder already walked (a loop)";
constexpr std::string_view kNoName = "A folder without a name cannot be uploaded";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding of a URI path; a NUL byte or a broken escape is no path.
std::optional<std::string> percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must exist: in "a%4" the escape starts at 1, and 1 + 2 reaches the size
            // 3.
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '?' || c == '#') {
            return std::nullopt;  // a file URI with a query or fragment names no file
        }
        if (c == '\0') return std::nullopt;
        out.push_back(c);
    }
    return out;
}

std::string host_name() {
    // The zeroed buffer and the byte held back keep the name terminated even if it is cut short.
    // On failure the result is empty, which matches no host named in a URI.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

// A path ending in a slash gives an empty name, so callers strip trailing slashes first where the
// name matters.
std::string last_component(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

RefusedEntry refused(std::string_view path, std::string_view error) {
    return RefusedEntry{utf8_lossy(path), utf8_lossy(last_component(path)), std::string(error)};
}

std::string kind_text(mode_t mode) {
    std::string_view kind = S_ISFIFO(mode)   ? "a named pipe"
                            : S_ISSOCK(mode) ? "a socket"
                            : S_ISCHR(mode)  ? "a character device"
                            : S_ISBLK(mode)  ? "a block device"
                                             : "of an unknown kind";
    return "Not a regular file or folder (" + std::string(kind) + ")";
}

// Device and inode together identify a folder whatever path led to it; an inode number alone can
// repeat on another file system.
struct FolderId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FolderId&) const = default;
};

class Walker {
public:
    explicit Walker(DropWalk& out) : out_(out) {}

    void dropped(const std::string& given) {
        // Trailing slashes go so that "/home/proj/" is named "proj". A lone "/" stays, and its
        // empty last component is then refused, as uploads need a top folder name.
        std::string path = given;
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        struct stat st;
        // stat follows links, so a link dropped directly is classified by its target but keeps its
        // own name.
        if (::stat(path.c_str(), &st) != 0) return refuse(path, errno_text(errno));
        if (S_ISREG(st.st_mode)) {
            out_.files.push_back({path, last_component(path), ""});
        } else if (S_ISDIR(st.st_mode)) {
            std::string name = last_component(path);
            if (name.empty() || name == "." || name == "..") return refuse(path, kNoName);
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd) return refuse(path, "Cannot read the folder: " + errno_text(errno));
            ancestors_.clear();
            folder(std::move(fd), path, name);
        } else {
            refuse(path, kind_text(st.st_mode));
        }
    }

private:
    void refuse(std::string_view path, std::string_view error) { out_.refused.push_back(refused(path, error)); }

    // `fd` is the open folder at `path`; `rel` is its own folder path relative to the
    // drop ("proj", "proj/src"), which the files directly inside it carry.
    void folder(UniqueFd fd, const std::string& path, const std::string& rel) {
        struct stat self;
        if (::fstat(fd.get(), &self) != 0) return refuse(path, "Cannot read the folder: " + errno_text(errno));
        FolderId id{self.st_dev, self.st_ino};
        // Compared with the folders above this one only: a folder reached again through a sibling
        // is walked again, and only one that contains itself is refused.
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) return refuse(path, kFolderLoop);

        std::vector<std::string> names;
        {
            // fdopendir takes over the descriptor it gets, so it is given a duplicate; fd must
            // stay open for the fstatat and openat calls on the entries. The listing closes at the
            // end of this block, so recursion holds one descriptor per level.
            int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
            UniqueDir dir(dup >= 0 ? ::fdopendir(dup) : nullptr);
            if (!dir) {
                // Saved first, since close may overwrite errno.
                int err = errno;
                if (dup >= 0) ::close(dup);
                return refuse(path, "Cannot read the folder: " + errno_text(err));
            }
            // readdir returns null both at the end and on an error, and errno alone tells them
            // apart, so it is cleared before each call.
            errno = 0;
            while (dirent* e = ::readdir(dir.get())) {
                std::string_view n = e->d_name;
                if (n != "." && n != "..") names.emplace_back(n);
                errno = 0;
            }
            // The names read before the error are still walked.
            if (errno != 0) refuse(path, "Cannot read the whole folder: " + errno_text(errno));
        }
        std::sort(names.begin(), names.end());

        // Sizes before the descent show whether anything below was taken. If "proj/a" holds just
        // an empty "b", then "proj/a/b" is added and "proj/a" is not, as making the deeper folder
        // makes it too.
        const std::size_t files_before = out_.files.size(), folders_before = out_.empty_folders.size();
        ancestors_.push_back(id);
        for (const std::string& name : names) entry(fd.get(), path + "/" + name, name, rel);
        ancestors_.pop_back();
        // Uploads make the folders of their files; one with nothing taken below it
        // (empty, or holding only refused entries) is made on its own.
        if (out_.files.size() == files_before && out_.empty_folders.size() == folders_before)
            out_.empty_folders.push_back(rel);
    }

    // `rel` is the folder path of the folder that holds the entry.
    void entry(int dirfd, const std::string& path, const std::string& name, const std::string& rel) {
        struct stat st;
        // Looked up relative to the open parent, so renaming a folder higher up during the walk
        // does not redirect it. The link itself is examined first, to tell a link to a folder from
        // a real one.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refuse(path, errno_text(errno));
        if (S_ISLNK(st.st_mode)) {
            // Taken as what it names, unless that is a folder.
            if (::fstatat(dirfd, name.c_str(), &st, 0) != 0) return refuse(path, "Broken link: " + errno_text(errno));
            if (S_ISDIR(st.st_mode)) return refuse(path, kFolderLink);
        }
        if (S_ISREG(st.st_mode)) {
            out_.files.push_back({path, name, rel});
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the check
            // above.
            UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd) return refuse(path, "Cannot read the folder: " + errno_text(errno));
            folder(std::move(fd), path, rel + "/" + name);
        } else {
            refuse(path, kind_text(st.st_mode));
        }
    }

    DropWalk& out_;
    std::vector<FolderId> ancestors_;
};

}  // namespace

DropUris parse_uri_list(std::string_view uri_list) {
    DropUris out;
    const std::string own_host = host_name();
    for (std::string_view line : split(uri_list, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_ascii(line);
        if (line.empty() || line.front() == '#') continue;
        auto refuse = [&](std::string_view error) {
            out.refused.push_back({utf8_lossy(line), utf8_lossy(last_component(line)), std::string(error)});
        };
        if (line.size() < 5 || to_lower_ascii(line.substr(0, 5)) != "file:") {
            refuse(kNotLocal);
            continue;
        }
        std::string_view rest = line.substr(5);
        if (rest.starts_with("//")) {
            rest.remove_prefix(2);
            std::size_t slash = rest.find('/');
            std::string_view host = rest.substr(0, slash);
            if (!host.empty() && to_lower_ascii(host) != "localhost" && host != own_host) {
                refuse(kNotLocal);
                continue;
            }
            if (slash == std::string_view::npos) {
                refuse(kBadUri);
                continue;
            }
            // Leaves the path with its leading slash: "//localhost/tmp/a%20b" becomes
            // "/tmp/a%20b", decoded below to "/tmp/a b".
            rest.remove_prefix(slash);
        }
        if (!rest.starts_with('/')) {
            refuse(kBadUri);
            continue;
        }
        auto path = percent_decode(rest);
        if (!path) {
            refuse(kBadUri);
            continue;
        }
        out.paths.push_back(std::move(*path));
    }
    return out;
}

// Results keep the order of the drop, and a path given twice is walked twice.
DropWalk walk_dropped(std::span<const std::string> paths) {
    DropWalk out;
    Walker walker(out);
    for (const std::string& p : paths) walker.dropped(p);
    return out;
}

Json files_dropped_payload(double x, double y, const DropWalk& walk) {
    Json files = Json::array();
    for (const DroppedFile& f : walk.files)
        files.push_back({{"localPath", file_name_text(f.local_path)},
                         {"name", file_name_text(f.name)},
                         {"uploadRelPath", file_name_text(f.upload_rel_path)}});
    Json empty_folders = Json::array();
    for (const std::string& rel : walk.empty_folders) empty_folders.push_back(file_name_text(rel));
    // Refused entries were already made valid UTF-8 when recorded, so they skip file_name_text,
    // which the raw byte paths above need.
    Json refused = Json::array();
    for (const RefusedEntry& r : walk.refused)
        refused.push_back({{"localPath", r.local_path}, {"name", r.name}, {"error", r.error}});
    return Json{{"x", x}, {"y", y}, {"files", std::move(files)},
                {"emptyFolders", std::move(empty_folders)}, {"refused", std::move(refused)}};
}

}  // namespace pal::interop
