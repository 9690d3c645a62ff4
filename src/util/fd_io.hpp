#pragma once
// Reads and writes on a file descriptor that go on after a signal (EINTR) and after a
// short transfer, and the owner of an open folder. On failure errno says why, as after
// the system call itself, so each caller words the error its own way.
#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pal {

// write(2) until every byte is written; false with errno set on failure.
bool write_all(int fd, const void* data, std::size_t len);
// pwrite(2) at `offset` until every byte is written; false with errno set on failure
// (EIO when the file takes nothing).
bool pwrite_all(int fd, const void* data, std::size_t len, std::uint64_t offset);
// read(2) until `len` bytes or the end of the file; the count, or -1 with errno set.
ssize_t read_full(int fd, void* buf, std::size_t len);
// One read(2), tried again after a signal; the count (0 at the end), or -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t len);

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
// An open folder (opendir, fdopendir), closed when it goes.
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace pal
