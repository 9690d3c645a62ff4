#pragma once
// A small file system of its own to fill up (a tmpfs of a few MiB), for what a
// server does on a full disk. Mounting needs root; without it, or where mounting is
// not allowed, mount() gives nullptr and says why:
//
//   std::string why;
//   auto disk = pal::testing::SmallDisk::mount(8, why);
//   if (!disk) GTEST_SKIP() << why;
//   disk->fill_leaving(0);   // a file "filler" takes every free block
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "support/files.hpp"

namespace pal::testing {

class SmallDisk {
public:
    static std::unique_ptr<SmallDisk> mount(unsigned mib, std::string& why) {
        if (::geteuid() != 0) {
            why = "a disk of its own to fill needs root (it mounts a tmpfs)";
            return nullptr;
        }
        auto d = std::unique_ptr<SmallDisk>(new SmallDisk);
        const std::string size = "size=" + std::to_string(mib) + "m,mode=0777";
        if (::mount("tmpfs", d->dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
            why = std::string("mounting a tmpfs failed: ") + std::strerror(errno);
            return nullptr;
        }
        d->mounted_ = true;
        return d;
    }
    ~SmallDisk() {
        // Lazily: a server process may still hold a file open for a moment.
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    const std::filesystem::path& path() const { return dir_.path(); }

    std::uint64_t free_bytes() const {
        struct statvfs v{};
        if (::statvfs(dir_.path().c_str(), &v) != 0) return 0;
        return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    }

    // Grows the file "filler" until at most `bytes` stay free. False when it could not.
    bool fill_leaving(std::uint64_t bytes) {
        const std::uint64_t free = free_bytes();
        if (free <= bytes) return true;
        int fd = ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        struct stat st{};
        ::fstat(fd, &st);
        const int r = ::posix_fallocate(fd, st.st_size, static_cast<off_t>(free - bytes));
        ::close(fd);
        return r == 0 && free_bytes() <= bytes;
    }

private:
    SmallDisk() = default;
    TempDir dir_;
    bool mounted_ = false;
};

}  // namespace pal::testing
