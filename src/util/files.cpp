#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal {
namespace {

Result<fs::path> write_temp_sibling(const fs::path& path, std::span<const std::uint8_t> data) {
    std::uint8_t rnd[8];
    random_bytes(rnd);
    fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(rnd));
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(errno_text(errno));
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::unlink(tmp.c_str());
            return fail(errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(errno_text(e));
    }
    return tmp;
}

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
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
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
    while (::stat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(errno_text(errno));
        missing.push_back(at);
        if (!at.has_parent_path() || at.parent_path() == at) break;
        at = at.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
    if (::stat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return fail(errno_text(errno));
    return {};
}

Result<fs::path> private_temp_dir() {
    static std::mutex m;
    static fs::path dir;
    std::lock_guard lock(m);
    if (!dir.empty()) return dir;
    std::string tmpl = (fs::temp_directory_path() / "palisandrix-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail(errno_text(errno));  // mkdtemp makes it 0700
    dir = tmpl;
    return dir;
}

}  // namespace pal
