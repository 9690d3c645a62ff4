// What an upload does when the server refuses it part-way: it says why where the
// server only says "failure", and it takes its temporary file away again.
#include <string>
#include <string_view>

#include "connection/sftp/upload_parts.hpp"

namespace pal::sftp {
namespace {

// The folder the temporary file is made in: the target's.
std::string_view folder_of(std::string_view remote) {
    const auto slash = remote.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return remote.substr(0, slash);
}

}  // namespace

bool too_little_space(const FsSpace& space, std::uint64_t still_to_write) {
    if (space.available == 0) return true;
    const std::uint64_t unit = space.fragment_size ? space.fragment_size : space.block_size;
    if (unit == 0) return false;  // counts in nothing we can compare
    // In blocks: the server's counts can be anything, and a product could overflow.
    const std::uint64_t needed = still_to_write / unit + (still_to_write % unit != 0);
    return space.available < needed;
}

std::string write_failure_text(SftpSession& s, std::string_view remote, const SftpError& e,
                               std::uint64_t still_to_write) {
    // Servers of protocol version 3 have no status for a full disk: it comes as a
    // plain failure, the same as many another cause.
    if (e.status != Status::Failure || !s.has_statvfs()) return e.text;
    auto space = s.statvfs(folder_of(remote));
    if (space && too_little_space(*space, still_to_write)) return std::string(kNoSpace);
    return e.text;
}

bool can_clean_up_after(const SftpSession& s, const SftpError& e) {
    // A server that has gone quiet would hold each request of the clean-up for the
    // whole request limit; one whose session ended takes none.
    return e.status != Status::TimedOut && e.status != Status::ConnectionLost && s.is_alive();
}

SftpResult<void> discard_temp(SftpSession& s, const std::string& temp, const Handle* open) {
    // The close first: some servers keep an open file from removal.
    if (open) (void)s.close(*open);
    return s.remove(temp);
}

}  // namespace pal::sftp
