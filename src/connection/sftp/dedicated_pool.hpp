#pragma once
// A saved host's SFTP commands share one dedicated SSH connection and one SFTP
// session on it (requests are multiplexed by id), instead of each paying a TCP
// connect, handshake and login. Keyed like the terminal pool (host, port, user,
// credential). The connection closes after 30 s without a command; a dead one is
// replaced by the next command. These connections never enter the terminal pool.
#include <chrono>
#include <cstddef>
#include <filesystem>

#include "config/models.hpp"
#include "connection/sftp/client.hpp"
#include "util/error.hpp"

namespace pal::sftp {

inline constexpr std::chrono::seconds kDedicatedIdleLimit{30};

// The host's shared client, connecting and starting it when there is none or when it
// has died. Errors: "Dedicated SFTP Connection Failed: " + connection error,
// "SFTP Handshake Failed: " + start error (the new connection is then closed).
// The lease in the answer marks the client in use until it is dropped.
Result<SftpSessionHandle::Fresh> dedicated_sftp_client(const config::HostConfig& host,
                                                       const std::filesystem::path& known_hosts_file);

// Tests: shorten the idle limit, and count the dedicated connections kept.
void set_dedicated_idle_limit(std::chrono::milliseconds limit);
std::size_t dedicated_connection_count();

}  // namespace pal::sftp
