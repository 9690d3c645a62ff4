#pragma once
// SFTP tests: the SSH test application with the SFTP session commands, saved hosts
// on a test server, and small helpers for files on the server (which is this machine).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/store.hpp"
#include "connection/sftp/client.hpp"
#include "ssh/ssh_test_env.hpp"

namespace pal::testing {

struct SftpTestApp : TestApp {
    SftpTestApp() { register_sftp_session_commands(dispatcher); }

    // Saves a key-login host for `server` and answers its id text.
    std::string save_host(const SshdServer& server) {
        auto h = key_host(server);
        EXPECT_TRUE(state.store->save_host(h).has_value());
        return h.id.to_string();
    }
};

inline std::string read_local(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_local(const std::filesystem::path& p, std::string_view data) {
    std::ofstream f(p, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace pal::testing
