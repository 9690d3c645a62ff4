#include "local_fs/local_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/file_names.hpp"

namespace fs = std::filesystem;

namespace pal::localfs {
namespace {

using sftp::FileContent;
using sftp::FileEntry;

std::unexpected<Error> fail_errno(int err) { return fail(errno_text(err)); }
// The library's own errors are worded like those of the C calls.
std::unexpected<Error> fail_code(const std::error_code& ec) {
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) return fail_errno(ec.value());
    return fail(ec.message());
}

// The C calls stop at a NUL byte, so such a path would name another file.
Result<std::string> c_path(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail("Invalid path: it contains a NUL character");
    return std::string(path);
}

std::string join(const std::string& dir, const char* name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

bool is_dot_or_dotdot(const char* n) { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> buf) {
    ssize_t n = pal::read_some(fd, buf.data(), buf.size());
    if (n < 0) return fail_errno(errno);
    return static_cast<std::size_t>(n);
}

VoidResult write_all(int fd, std::string_view data) {
    if (!pal::write_all(fd, data.data(), data.size())) return fail_errno(errno);
    return {};
}

// Every name in a folder with whether it is a folder itself (links are not).
struct Child {
    std::string name;
    bool is_dir;
};

// Calls `visit` with each entry of the open folder but "." and "..", until it fails;
// a failed read of the folder fails with its errno.
template <class Visit>
VoidResult each_entry(DIR* d, Visit&& visit) {
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return fail_errno(errno);
            return {};
        }
        if (is_dot_or_dotdot(e->d_name)) continue;
        if (auto r = visit(*e); !r) return r;
    }
}

// The entry's own stat (a link's, not its target's); nullopt when it was removed
// since the folder was read.
Result<std::optional<struct stat>> stat_entry(DIR* d, const char* name) {
    struct stat st;
    if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno == ENOENT) return std::nullopt;
    return fail_errno(errno);
}

Result<std::vector<Child>> read_children(const std::string& dir) {
    UniqueDir d(::opendir(dir.c_str()));
    if (!d) return fail_errno(errno);
    std::vector<Child> out;
    auto read = each_entry(d.get(), [&](const dirent& e) -> VoidResult {
        bool is_dir = e.d_type == DT_DIR;
        if (e.d_type == DT_UNKNOWN) {
            auto st = stat_entry(d.get(), e.d_name);
            if (!st) return fail(st.error());
            if (!*st) return {};
            is_dir = S_ISDIR((*st)->st_mode);
        }
        out.push_back({e.d_name, is_dir});
        return {};
    });
    if (!read) return fail(read.error());
    return out;
}

// Depth first with the pending folders on the heap, so the depth of a tree is
// bounded by memory, not by the call stack. Links are unlinked, never entered.
VoidResult remove_tree(const std::string& root) {
    struct Pending {
        std::string path;
        bool emptied = false;
    };
    std::vector<Pending> stack;
    stack.push_back({root});
    while (!stack.empty()) {
        if (stack.back().emptied) {
            std::string path = std::move(stack.back().path);
            stack.pop_back();
            if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return fail_errno(errno);
            continue;
        }
        stack.back().emptied = true;
        std::string dir = stack.back().path;  // copied: pushes below may move the stack
        auto children = read_children(dir);
        if (!children) return fail(children.error());
        for (const auto& c : *children) {
            std::string child = join(dir, c.name.c_str());
            if (c.is_dir) {
                stack.push_back({std::move(child)});
            } else if (::unlink(child.c_str()) != 0 && errno != ENOENT) {
                return fail_errno(errno);
            }
        }
    }
    return {};
}

}  // namespace

Result<std::vector<FileEntry>> local_list_dir(std::string_view path) {
    auto p = c_path(path);
    if (!p) return fail(p.error());
    std::string dir = *p;
    if (dir.empty() || dir == ".") {
        std::error_code ec;
        auto cwd = fs::current_path(ec);
        if (ec) return fail_code(ec);
        dir = cwd.string();
    }
    UniqueDir d(::opendir(dir.c_str()));
    if (!d) return fail_errno(errno);
    std::vector<FileEntry> out;
    auto read = each_entry(d.get(), [&](const dirent& e) -> VoidResult {
        auto st = stat_entry(d.get(), e.d_name);
        if (!st) return fail(st.error());
        if (!*st) return {};
        FileEntry fe;
        fe.name = file_name_text(e.d_name);
        fe.is_dir = S_ISDIR((*st)->st_mode);
        fe.size = (*st)->st_size > 0 ? static_cast<std::uint64_t>((*st)->st_size) : 0;
        fe.modified = (*st)->st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>((*st)->st_mtim.tv_sec) : 0;
        out.push_back(std::move(fe));
        return {};
    });
    if (!read) return fail(read.error());
    sftp::sort_dir_entries(out);
    return out;
}

Result<FileContent> local_read_file(std::string_view path) {
    auto p = c_path(path);
    if (!p) return fail(p.error());
    UniqueFd fd(::open(p->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);

    FileContent out;  // size stays 0 for local files
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > sftp::kWholeReadLimit) {
        out.bytes.resize(sftp::kPartialReadSize);
        std::size_t have = 0;
        while (have < out.bytes.size()) {
            auto n = read_some(fd.get(), std::span(out.bytes).subspan(have));
            if (!n) return fail(n.error());
            if (*n == 0) break;
            have += *n;
        }
        out.bytes.resize(have);
        out.truncated = true;
        return out;
    }
    auto r = sftp::read_bounded([&](std::span<std::uint8_t> buf) { return read_some(fd.get(), buf); });
    if (!r) return fail(r.error());
    out.bytes = std::move(r->bytes);
    out.truncated = r->truncated;
    return out;
}

VoidResult local_write_file(std::string_view path, std::string_view content) {
    auto p = c_path(path);
    if (!p) return fail(p.error());
    UniqueFd fd(::open(p->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail_errno(errno);
    if (auto r = write_all(fd.get(), content); !r) return r;
    if (::close(fd.release()) != 0) return fail_errno(errno);
    return {};
}

VoidResult local_create_entry(std::string_view path, bool is_dir) {
    auto p = c_path(path);
    if (!p) return fail(p.error());
    if (is_dir) {
        std::error_code ec;
        fs::create_directories(fs::path(*p), ec);
        if (ec) return fail_code(ec);
        return {};
    }
    // O_EXCL: an existing file is refused, never emptied.
    UniqueFd fd(::open(p->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail_errno(errno);
    if (::close(fd.release()) != 0) return fail_errno(errno);
    return {};
}

VoidResult copy_local_file(std::string_view src, std::string_view dst) {
    auto s = c_path(src);
    if (!s) return fail(s.error());
    auto d = c_path(dst);
    if (!d) return fail(d.error());
    struct stat sst;
    if (::stat(s->c_str(), &sst) != 0) return fail_errno(errno);
    if (S_ISDIR(sst.st_mode)) return fail("Directory copy not supported locally yet");
    // Opening the destination for replacement would empty the source first.
    struct stat dst_st;
    if (::stat(d->c_str(), &dst_st) == 0 && dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino)
        return fail("Copy refused: the destination is the source itself");
    std::error_code ec;
    fs::copy_file(fs::path(*s), fs::path(*d), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail_code(ec);
    return {};
}

VoidResult local_delete(std::string_view path, bool recursive) {
    // "link/" would name the folder behind a link: the link itself is what goes.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto p = c_path(path);
    if (!p) return fail(p.error());
    if (!recursive) {
        if (::unlink(p->c_str()) != 0) return fail_errno(errno);
        return {};
    }
    struct stat st;
    if (::lstat(p->c_str(), &st) != 0) return fail_errno(errno);
    if (S_ISLNK(st.st_mode)) {
        // A link to a folder goes itself; what it points to stays untouched.
        struct stat target;
        if (::stat(p->c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) return fail_errno(ENOTDIR);
        if (::unlink(p->c_str()) != 0) return fail_errno(errno);
        return {};
    }
    if (!S_ISDIR(st.st_mode)) return fail_errno(ENOTDIR);
    return remove_tree(*p);
}

VoidResult local_rename(std::string_view src, std::string_view dst) {
    auto s = c_path(src);
    if (!s) return fail(s.error());
    auto d = c_path(dst);
    if (!d) return fail(d.error());
    if (::rename(s->c_str(), d->c_str()) != 0) return fail_errno(errno);
    return {};
}

}  // namespace pal::localfs
