#pragma once
// SFTP tests: the SSH test application with the SFTP session commands, saved hosts
// on a test server (which is this machine, so its files are checked on the local disk).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/store.hpp"
#include "connection/sftp/client.hpp"
#include "ssh/ssh_test_env.hpp"
#include "support/files.hpp"

namespace pal::testing {

struct SftpTestApp : SshApp {
    SftpTestApp() { register_sftp_session_commands(dispatcher); }

    // Saves a key-login host for `server` and answers its id text.
    std::string save_host(const SshdServer& server) {
        auto h = key_host(server);
        EXPECT_TRUE(state.store->save_host(h).has_value());
        return h.id.to_string();
    }
};

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pal::testing
