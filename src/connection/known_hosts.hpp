#pragma once
// Trust on first use against an OpenSSH-format known-hosts file in the data folder.
#include <libssh/libssh.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/error.hpp"

namespace pal::connection {

// After the key exchange, before any credential is sent: accepts a key equal to
// the stored one, stores the key of a host seen for the first time, and refuses a
// different key with a text naming its SHA256 fingerprint and the file.
VoidResult verify_host_key(ssh_session session, const std::filesystem::path& known_hosts_file,
                           const std::string& hostname, std::uint16_t port);

}  // namespace pal::connection
