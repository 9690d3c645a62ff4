#pragma once
// An in-process application for SSH tests: state over a private data folder, a
// recording host, the SSH commands, and helpers for hosts on the test server.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "config/store.hpp"
#include "connection/ssh_shell.hpp"
#include "support/recording_host.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"
#include "util/worker_pool.hpp"

namespace pal::testing {

// Every log record, for checks of the pool's lines and for secrets.
class LogCapture {
public:
    LogCapture() {
        log::set_filter("info");
        log::set_observer([this](log::Level, std::string_view target, std::string_view msg) {
            std::lock_guard g(m_);
            lines_.push_back(std::string(target) + " " + std::string(msg));
        });
    }
    ~LogCapture() { log::set_observer({}); }
    std::vector<std::string> lines() const {
        std::lock_guard g(m_);
        return lines_;
    }
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// Never freed: shell and metrics tasks of ended tests may still emit for a moment.
// Kept in a list that lives to the end, so the leak check sees them as held.
inline RecordingHost& lasting_host() {
    static std::mutex m;
    static auto* hosts = new std::vector<std::unique_ptr<RecordingHost>>;
    std::lock_guard g(m);
    return *hosts->emplace_back(std::make_unique<RecordingHost>());
}

struct TestApp {
    TempDir dir;
    RecordingHost& host = lasting_host();
    WorkerPool pool;
    AppState state;
    Dispatcher dispatcher{state};

    TestApp() {
        state.store = config::ConfigStore::load(dir.path());
        state.host = &host;
        state.pool = &pool;
        state.data_dir = dir.path();
        register_ssh_commands(dispatcher);
    }
    ~TestApp() {
        auto sessions = state.ssh_sessions.write();
        for (auto& [id, shell] : *sessions) shell->shut_down();
    }

    Reply call(std::string_view name, const Json& args) { return dispatcher.call(name, args); }

    // All "ssh-data" bytes of one session among `events`.
    static std::string output_in(const std::vector<RecordedEvent>& events, const std::string& session_id) {
        std::string out;
        for (const auto& e : events) {
            auto p = e.payload();
            if (p["id"] != session_id) continue;
            for (const auto& b : p["data"]) out.push_back(static_cast<char>(b.get<int>()));
        }
        return out;
    }
    std::string output_of(const std::string& session_id) const { return output_in(host.events("ssh-data"), session_id); }

    bool wait_output(const std::string& session_id, const std::string& needle,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The predicate runs under the host's lock: it must only look at what it is given.
        return host.wait_for("ssh-data", [&](const auto& ev) { return output_in(ev, session_id).find(needle) != std::string::npos; },
                             timeout);
    }
};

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
                          std::string pass = kPasswordUserPassword) {
    return Json{{"host", "127.0.0.1"}, {"user", user}, {"pass", pass}, {"port", s.port()}};
}

#define PAL_REQUIRE_SSHD(var)                                                     \
    auto* var = ::pal::testing::SshdServer::shared();                             \
    if (!var) GTEST_SKIP() << ::pal::testing::SshdServer::skip_reason()

#define PAL_REQUIRE_PASSWORD_USER(server)                                                             \
    if (!(server)->password_user_available())                                                        \
    GTEST_SKIP() << "password login needs root and the local account palitest "                      \
                    "(created by scripts/install-deps.sh when run as root)"

}  // namespace pal::testing
