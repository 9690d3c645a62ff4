#pragma once
// At most 8 SFTP channels open at once on any one SSH connection: OpenSSH allows 10
// sessions per connection by default, and a terminal's shell and metrics probe hold
// two. A command that finds all 8 taken waits for one instead of failing.
#include <cstddef>
#include <memory>

namespace pal::connection { class SshConnection; }

namespace pal::sftp {

inline constexpr std::size_t kMaxSftpChannelsPerConnection = 8;

// Waits for a free SFTP channel on `connection` and holds it until the returned
// lease is dropped. Returns at once when the connection has ended (opening the
// channel then fails with the connection's own error).
std::shared_ptr<void> acquire_sftp_channel(const std::shared_ptr<connection::SshConnection>& connection);
// The same without waiting, and only while `keep_free` more stay free after it:
// nullptr otherwise.
std::shared_ptr<void> try_acquire_sftp_channel(const std::shared_ptr<connection::SshConnection>& connection,
                                               std::size_t keep_free = 0);

// Whether a command is waiting for a channel on `connection` now (a channel that is
// only a help gives its place up).
bool sftp_channel_awaited(const std::shared_ptr<connection::SshConnection>& connection);

// Channels of ours open on `connection` now (tests).
std::size_t sftp_channels_in_use(const std::shared_ptr<connection::SshConnection>& connection);

}  // namespace pal::sftp
