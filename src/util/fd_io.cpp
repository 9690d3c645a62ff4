/*
 * Wraps the plain descriptor calls in loops that advance through the buffer after a short transfer
 * and try again after EINTR, leaving errno as the failing call set it.
 */
#include "util/fd_io.hpp"

#include <unistd.h>

#include <cerrno>

namespace pal {

bool write_all(int fd, const void* data, std::size_t len) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        // The offset travels with the data, and the descriptor's own file position stays where it
        // was.
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Zero bytes taken is no error to pwrite and sets no errno, so EIO is stored here; going
        // round again could loop forever.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

ssize_t read_full(int fd, void* buf, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A count below `len` tells the caller that the file ended early.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

ssize_t read_some(int fd, void* buf, std::size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

}  // namespace pal
