#pragma once
// Helpers shared by the file-command tests: an app with the file commands, calls
// that expect success or a failure text, and small file-system builders.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "commands/registry.hpp"
#include "ssh/ssh_test_env.hpp"
#include "support/files.hpp"

namespace pal::testing {

namespace fs = std::filesystem;

struct IoApp : SshApp {
    IoApp() { register_sftp_io_commands(dispatcher); }

    // The parsed answer; fails the test with the error text otherwise.
    Json ok(std::string_view name, const Json& args) {
        auto r = call(name, args);
        EXPECT_TRUE(r.ok) << name << " " << args.dump() << " failed: " << r.body;
        return r.ok ? Json::parse(r.body) : Json();
    }
    // The failure text; fails the test when the command succeeded.
    std::string err(std::string_view name, const Json& args) {
        auto r = call(name, args);
        EXPECT_FALSE(r.ok) << name << " " << args.dump() << " unexpectedly answered " << r.body;
        return r.ok ? std::string() : r.body;
    }
};

inline bool make_socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline bool set_mtime(const fs::path& p, time_t secs) {
    timespec t[2] = {{secs, 0}, {secs, 0}};
    return ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

// `levels` nested folders named "d" below `root` (made relative to each other, so
// no path grows long), with a file "f" in the deepest one.
inline bool make_deep_tree(const fs::path& root, int levels) {
    if (::mkdir(root.c_str(), 0755) != 0) return false;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < levels && fd >= 0; ++i) {
        if (::mkdirat(fd, "d", 0755) != 0) {
            ::close(fd);
            return false;
        }
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    int f = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    bool ok = f >= 0 && ::write(f, "deep", 4) == 4;
    ::close(f);
    ::close(fd);
    return ok;
}

// How many folders "d" nest below `root`, and what the deepest one's file "f" holds.
struct DeepTree {
    int levels = 0;
    std::string file;
};
inline DeepTree inspect_deep_tree(const fs::path& root) {
    DeepTree t;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    while (fd >= 0) {
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
        if (next < 0) {
            int f = ::openat(fd, "f", O_RDONLY);
            char buf[64];
            ssize_t n = f >= 0 ? ::read(f, buf, sizeof buf) : -1;
            if (n > 0) t.file.assign(buf, static_cast<std::size_t>(n));
            if (f >= 0) ::close(f);
        } else {
            ++t.levels;
        }
        ::close(fd);
        fd = next;
    }
    return t;
}

}  // namespace pal::testing
