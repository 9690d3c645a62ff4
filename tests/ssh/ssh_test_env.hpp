/*
 * Gives tests two ways to log in to the fixture's server: as a saved host, by way of key_host, or
 * with the password user's login in a quick-connect payload. The two macros end the test as
 * skipped when the server or that user is not available. GTEST_SKIP returns from the function it
 * stands in, so they belong in the test body itself, not in a helper.
 */
#pragma once
// SSH tests: the test application with the SSH commands, and helpers for hosts on
// the test server.
#include <gtest/gtest.h>

#include <string>

#include "commands/registry.hpp"
#include "config/store.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sshd_fixture.hpp"

namespace pal::testing {

// The test application with the SSH commands.
struct SshApp : TestApp {
    SshApp() : TestApp{register_ssh_commands} {}
};

// Each call draws a new id, so keep the returned host to refer to the same one twice.
inline config::HostConfig key_host(const SshdServer& s) {
    config::HostConfig h;
    h.id = Uuid::random_v4();
    h.name = "test server";
    h.hostname = "127.0.0.1";
    h.port = s.port();
    h.username = s.user();
    h.key_path = s.user_key().string();
    return h;
}

inline Json quick_payload(const SshdServer& s, std::string user = kPasswordUser,
                          std::string pass = password_user_password()) {
    return Json{{"host", "127.0.0.1"}, {"user", user}, {"pass", pass}, {"port", s.port()}};
}

// Declares `var` for the lines that follow, so it cannot be the body of an unbraced if.
#define PAL_REQUIRE_SSHD(var)                                                     \
    auto* var = ::pal::testing::SshdServer::shared();                             \
    if (!var) GTEST_SKIP() << ::pal::testing::SshdServer::skip_reason()

#define PAL_REQUIRE_PASSWORD_USER(server)                                                             \
    if (!(server)->password_user_available())                                                        \
    GTEST_SKIP() << ::pal::testing::password_user_skip_reason()

}  // namespace pal::testing
