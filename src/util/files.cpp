/*
 * Writes and reads whole files, picks and prepares the data folder, and runs the life of the
 * private temporary folder. Both writers go through write_temp_sibling, so the target name appears
 * only once its bytes are synced; they differ in the last step, rename(2) or link(2). The
 * temporary folder's path and lock sit in one process-wide PrivateTemp behind a mutex. The flock
 * taken in private_temp_dir is what remove_stale_private_temp_dirs tests from another process, so
 * both must lock the folder itself.
 */
#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal {
namespace {

// The file is made next to the target because rename(2) and link(2) work only within one file
// system. O_EXCL with a random name means an existing file is never opened or overwritten. On
// success the caller owns the file and must rename or unlink it.
Result<fs::path> write_temp_sibling(const fs::path& path, std::span<const std::uint8_t> data) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + random_hex(8));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(errno_text(errno));
    if (!write_all(fd.get(), data.data(), data.size())) {
        // unlink may overwrite errno, so the reason is saved first.
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(e));
    }
    if (::fsync(fd.get()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(e));
    }
    return tmp;
}

// Makes the new directory entry itself last through a power loss. It is best effort: the file is
// already in place, so a failure here is not reported.
void fsync_dir(const fs::path& path) {
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}

}  // namespace

VoidResult write_file_atomic(const fs::path& path, std::span<const std::uint8_t> data) {
    auto tmp = write_temp_sibling(path, data);
    if (!tmp) return fail(tmp.error());
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp->c_str());
        return fail(errno_text(e));
    }
    fsync_dir(path);
    return {};
}

VoidResult write_file_exclusive(const fs::path& path, std::span<const std::uint8_t> data, bool* existed) {
    if (existed) *existed = false;
    auto tmp = write_temp_sibling(path, data);
    if (!tmp) return fail(tmp.error());
    // link(2) fails with EEXIST instead of replacing, which makes the existence check and the
    // creation one step. The temporary name is dropped either way, since after success `path`
    // names the same file.
    int rc = ::link(tmp->c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp->c_str());
    if (rc != 0) {
        if (existed && e == EEXIST) *existed = true;
        return fail(errno_text(e));
    }
    fsync_dir(path);
    return {};
}

Result<std::string> read_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = read_some(fd.get(), buf, sizeof buf);
        if (n < 0) return fail(errno_text(errno));
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

fs::path executable_dir() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.parent_path().empty()) return ".";
    return exe.parent_path();
}

fs::path default_data_dir() {
    auto exe_dir = executable_dir();
    // The environment is looked at only when the program's own folder is not writable.
    if (::access(exe_dir.c_str(), W_OK) == 0) return exe_dir;
    fs::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = fs::path(home) / ".local" / "share";
    else base = fs::temp_directory_path();
    fs::path dir = base / "palisandrix";
    (void)prepare_data_dir(dir);  // the start-up check reports a failure
    return dir;
}

VoidResult prepare_data_dir(const fs::path& dir) {
    // Missing folders are made one by one with mode 0700 (create_directories would
    // use the umask's mode); an existing folder keeps its mode.
    std::vector<fs::path> missing;
    fs::path at = dir.empty() ? fs::path(".") : dir;
    struct stat st {};
    // Climbs until something exists, collecting the deepest folder first: for `/a/b/c` with only
    // `/a` present, `missing` holds `/a/b/c`, then `/a/b`, and the reverse loop below makes `/a/b`
    // before `/a/b/c`.
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(errno_text(errno));
        missing.push_back(at);
        if (!at.has_parent_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    // EEXIST is accepted because another process may have made the folder since the stat; the
    // checks below decide whether it will do.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
    // Creating a file in a folder takes search permission as well as write permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail(errno_text(errno));
    return {};
}

namespace {

constexpr std::string_view kTempPrefix = "palisandrix-";
constexpr time_t kStaleAfterSeconds = 10 * 60;

struct PrivateTemp {
    std::mutex m;
    fs::path dir;
    UniqueFd lock;  // held until the process ends
};

PrivateTemp& private_temp() {
    static PrivateTemp p;
    return p;
}

// mkdtemp's names: the prefix and six letters or digits.
bool is_private_temp_name(std::string_view name) {
    if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 6) return false;
    for (char c : name.substr(kTempPrefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Result<fs::path> private_temp_dir() {
    PrivateTemp& p = private_temp();
    // Held during creation too, so two threads that ask first at the same time get one folder.
    std::lock_guard lock(p.m);
    if (!p.dir.empty()) return p.dir;
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string tmpl = (base / (std::string(kTempPrefix) + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_text(errno));  // mkdtemp makes it 0700
        // Another start's clean-up may take the folder before we lock it: then it is
        // gone (or held by that clean-up), and we make another.
        UniqueFd fd(::open(tmpl.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat st {};
        // The lock can succeed on a folder that is already deleted, because an open descriptor
        // outlives the name; a link count of 0 gives that away.
        if (::fstat(fd.get(), &st) != 0 || st.st_nlink == 0) continue;
        p.dir = tmpl;
        // Keeping the descriptor open keeps the flock; closing it would let a clean-up take the
        // folder once it is old enough.
        p.lock = std::move(fd);
        return p.dir;
    }
    return fail("Cannot make a private temporary folder in " + base.string());
}

// Must come after the last use of private_temp_dir, which goes on returning the remembered path.
void remove_private_temp_dir() {
    PrivateTemp& p = private_temp();
    std::lock_guard lock(p.m);
    if (p.dir.empty()) return;
    std::error_code ec;
    fs::remove_all(p.dir, ec);  // remove_all removes links themselves, never what they name
}

void remove_stale_private_temp_dirs() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (!ec) remove_stale_private_temp_dirs(base);
}

void remove_stale_private_temp_dirs(const fs::path& base) {
    UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base_fd) return;
    std::vector<std::string> names;
    {
        // closedir closes the descriptor it was given, so the listing works on a duplicate and
        // base_fd stays open for openat.
        UniqueFd dup(::fcntl(base_fd.get(), F_DUPFD_CLOEXEC, 0));
        UniqueDir dir(dup ? ::fdopendir(dup.get()) : nullptr);
        if (!dir) return;
        dup.release();  // the DIR owns it now
        while (dirent* e = ::readdir(dir.get()))
            if (is_private_temp_name(e->d_name)) names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) {
        // O_NOFOLLOW: a link with our name is not ours to follow or remove.
        UniqueFd fd(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) continue;
        struct stat st {};
        // The mask takes in the setuid, setgid and sticky bits, so a folder with one of those is
        // left alone too.
        if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) continue;
        // A running instance holds its folder locked; a crashed one's lock went with it.
        // One changed lately may belong to a running build from before the lock.
        if (st.st_mtime > ::time(nullptr) - kStaleAfterSeconds) continue;
        // `fd` holds this lock until the end of the round, so a process that has just made the
        // folder fails its own flock during the removal and makes another.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::error_code ec;
        fs::remove_all(base / name, ec);
    }
}

}  // namespace pal
