#pragma once
// The application as start-up builds it, for command tests: the state over a private
// data folder, a recording host, a worker pool, and a dispatcher with the command
// areas a test names (commands/registry.hpp).
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "config/store.hpp"
#include "connection/ssh_shell.hpp"
#include "support/files.hpp"
#include "support/recording_host.hpp"
#include "util/worker_pool.hpp"

namespace pal::testing {

// Never freed: shell and metrics tasks of ended tests may still emit for a moment.
// Kept in a list that lives to the end, so the leak check sees them as held.
inline RecordingHost& lasting_host() {
    static std::mutex m;
    static auto* hosts = new std::vector<std::unique_ptr<RecordingHost>>;
    std::lock_guard g(m);
    return *hosts->emplace_back(std::make_unique<RecordingHost>());
}

struct TestApp {
    using Area = void (*)(Dispatcher&);

    TempDir dir;
    RecordingHost& host = lasting_host();
    WorkerPool pool;
    AppState state;
    Dispatcher dispatcher{state};

    explicit TestApp(std::initializer_list<Area> areas = {}) {
        state.store = config::ConfigStore::load(dir.path());
        state.host = &host;
        state.pool = &pool;
        state.data_dir = dir.path();
        for (Area add : areas) add(dispatcher);
    }
    ~TestApp() {
        auto sessions = state.ssh_sessions.write();
        for (auto& [id, shell] : *sessions) shell->shut_down();
    }
    TestApp(const TestApp&) = delete;
    TestApp& operator=(const TestApp&) = delete;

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

}  // namespace pal::testing
