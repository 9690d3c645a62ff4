// connect_ssh: host resolution, argument errors, the "debug-log" event and the
// connection pool (reuse only for the same login, races, ended connections).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "connection/ssh_shell.hpp"
#include "ssh_test_env.hpp"

namespace pal::testing {
namespace {

constexpr const char* kPrimaryLine = "Connecting Primary (Terminal) for ";

std::shared_ptr<connection::SshShell> shell_of(SshApp& app, const std::string& id) {
    auto s = app.state.ssh_sessions.read();
    auto it = s->find(id);
    return it == s->end() ? nullptr : it->second;
}

TEST(SshConnectCommand, HostResolutionAndArgumentErrors) {
    SshApp app;
    struct Case {
        Json args;
        std::string error;
    };
    const Json good = {{"host", "h"}, {"user", "u"}, {"pass", "p"}, {"port", 22}};
    const std::string prefix = "invalid args `payload` for command `connect_ssh`: ";
    const std::vector<Case> cases = {
        {{{"sessionId", "sess_a"}, {"hostId", "not-a-uuid"}}, "Invalid Host ID"},
        {{{"sessionId", "sess_a"}, {"hostId", "not-a-uuid"}, {"payload", nullptr}}, "Invalid Host ID"},
        {{{"sessionId", "sess_a"}, {"hostId", Uuid::random_v4().to_string()}, {"payload", good}},
         "Host config not found"},
        {{{"sessionId", "sess_a"}, {"hostId", "x"}, {"payload", {{"host", "h"}, {"user", "u"}, {"pass", "p"}, {"port", 70000}}}},
         prefix + "invalid value: integer `70000`, expected u16"},
        {{{"sessionId", "sess_a"}, {"hostId", "x"}, {"payload", {{"host", "h"}, {"user", "u"}, {"pass", "p"}, {"port", "22"}}}},
         prefix + "invalid type: string \"22\", expected u16"},
        {{{"sessionId", "sess_a"}, {"hostId", "x"}, {"payload", {{"host", "h"}, {"user", "u"}, {"port", 22}}}},
         prefix + "missing field `pass`"},
        {{{"sessionId", "sess_a"}, {"hostId", "x"}, {"payload", Json::array({"h", "u", "p"})}},
         prefix + "invalid length 3, expected struct QuickConnectPayload with 4 elements"},
        {{{"sessionId", "sess_a"}, {"hostId", "x"}, {"payload", "h"}},
         prefix + "invalid type: string \"h\", expected struct QuickConnectPayload"},
        {{{"hostId", "x"}}, "invalid args `sessionId` for command `connect_ssh`: command connect_ssh missing required key sessionId"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = app.call("connect_ssh", c.args);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.error);
    }
    EXPECT_TRUE(app.host.events("debug-log").empty());
}

// Established TCP connections of this machine to the server's port, seen from the
// client side.
int client_connections_to(std::uint16_t port) {
    std::ifstream f("/proc/net/tcp");
    std::string line;
    std::getline(f, line);
    int n = 0;
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state;
        in >> slot >> local >> remote >> state;
        if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == want) ++n;
    }
    return n;
}

TEST(SshConnectCommand, ConcurrentConnectsEndOnOneConnection) {
    PAL_REQUIRE_SSHD(sshd);
    // Connections of earlier tests close in the background.
    for (int i = 0; i < 50 && client_connections_to(sshd->port()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = client_connections_to(sshd->port());
    SshApp app;
    LogCapture logs;
    auto h = key_host(*sshd);
    ASSERT_TRUE(app.state.store->save_host(h));
    Reply a, b;
    std::thread t1([&] { a = app.call("connect_ssh", {{"sessionId", "sess_a"}, {"hostId", h.id.to_string()}}); });
    std::thread t2([&] { b = app.call("connect_ssh", {{"sessionId", "sess_b"}, {"hostId", h.id.to_string()}}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a.ok && b.ok) << a.body << b.body;
    EXPECT_EQ(shell_of(app, "sess_a")->connection(), shell_of(app, "sess_b")->connection());
    // Either the second call found the first one's connection, or both connected
    // and the loser said so and dropped its own.
    auto primaries = logs.count(kPrimaryLine);
    EXPECT_EQ(logs.count("Race condition detected: Using connection established by another thread."), primaries - 1);
    {
        auto pool = app.state.connections.read();
        ASSERT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->begin()->second.size(), 1u);
    }
    // The loser's connection is closed once dropped: one TCP connection is left.
    int now = 0;
    for (int i = 0; i < 50 && (now = client_connections_to(sshd->port()) - before) != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(now, 1);
}

TEST(SshConnectCommand, SavedHostTerminalsShareOnePooledConnection) {
    PAL_REQUIRE_SSHD(sshd);
    SshApp app;
    LogCapture logs;
    auto h = key_host(*sshd);
    h.enable_monitoring = false;  // still gets a metrics task; nothing to check here
    ASSERT_TRUE(app.state.store->save_host(h));
    Json args = {{"sessionId", "sess_one"}, {"hostId", h.id.to_string()}};
    auto r = app.call("connect_ssh", args);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "\"Connected\"");
    auto debug = app.host.events("debug-log");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].payload(), "Connecting session sess_one to 127.0.0.1...");

    args["sessionId"] = "sess_two";
    ASSERT_TRUE(app.call("connect_ssh", args).ok);
    EXPECT_EQ(logs.count(kPrimaryLine), 1u);
    EXPECT_EQ(logs.count("palisandrix::connection::manager Connecting Primary (Terminal) for test server"), 1u);
    auto one = shell_of(app, "sess_one"), two = shell_of(app, "sess_two");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->connection(), two->connection());
    EXPECT_NE(one->channel_id(), two->channel_id());
    EXPECT_TRUE(one->metrics() && two->metrics());

    // The same session id again: answered, and the stored shell is replaced.
    args["sessionId"] = "sess_one";
    ASSERT_TRUE(app.call("connect_ssh", args).ok);
    EXPECT_NE(shell_of(app, "sess_one"), one);
    EXPECT_EQ(app.state.connections.read()->size(), 1u);
}

// The suite's server keeps OpenSSH's default limit of 10 sessions per connection:
// twelve terminals with their probes need more than one connection of the host.
TEST(SshConnectCommand, MoreTerminalsThanOneConnectionTakes) {
    PAL_REQUIRE_SSHD(sshd);
    for (int i = 0; i < 50 && client_connections_to(sshd->port()) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int before = client_connections_to(sshd->port());
    SshApp app;
    LogCapture logs;
    auto h = key_host(*sshd);
    ASSERT_TRUE(app.state.store->save_host(h));
    constexpr int kTerminals = 12;
    std::vector<std::string> ids;
    for (int i = 0; i < kTerminals; ++i) ids.push_back("sess_many" + std::to_string(10 + i));

    // Tabs opened in quick succession: four at a time.
    std::vector<Reply> replies(kTerminals);
    for (int wave = 0; wave < kTerminals; wave += 4) {
        std::vector<std::thread> threads;
        for (int i = wave; i < wave + 4; ++i)
            threads.emplace_back([&, i] {
                replies[i] = app.call("connect_ssh", {{"sessionId", ids[i]}, {"hostId", h.id.to_string()}});
            });
        for (auto& t : threads) t.join();
    }
    for (int i = 0; i < kTerminals; ++i) ASSERT_EQ(replies[i].body, "\"Connected\"") << ids[i];

    std::shared_ptr<connection::SshConnection> primary;
    {
        auto pool = app.state.connections.read();
        ASSERT_EQ(pool->size(), 1u);
        ASSERT_GE(pool->begin()->second.size(), 2u);
        primary = pool->begin()->second.front();
    }
    EXPECT_EQ(logs.count(kPrimaryLine) - logs.count("Race condition detected"), 1u);
    EXPECT_GE(logs.count("Connecting Extra for test server"), 1u);

    // Twelve login shells starting at once can take a while on a busy machine.
    for (int i = 0; i < kTerminals; ++i)
        ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", ids[i]}, {"data", "echo AN''SWER" + std::to_string(i) + "\n"}}).ok);
    for (int i = 0; i < kTerminals; ++i)
        EXPECT_TRUE(app.wait_output(ids[i], "ANSWER" + std::to_string(i), std::chrono::seconds(60))) << ids[i];
    // Every terminal gets figures, whichever connection its probes run on.
    for (const auto& id : ids) {
        bool shown = app.host.wait_for(
            "ssh-metrics",
            [&](const auto& events) {
                for (const auto& e : events) {
                    auto p = e.payload();
                    if (p["id"] == id && p["stats"]["ram_total"].is_number() && p["stats"]["ram_total"].template get<double>() > 0)
                        return true;
                }
                return false;
            },
            std::chrono::seconds(30));
        EXPECT_TRUE(shown) << "no metrics for " << id;
    }
    // Silent commands too, also from the terminals on the full primary.
    std::vector<Reply> execs(kTerminals);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kTerminals; ++i)
            threads.emplace_back([&, i] { execs[i] = app.call("exec_ssh_silent", {{"sessionId", ids[i]}, {"command", "echo ok"}}); });
        for (auto& t : threads) t.join();
    }
    for (int i = 0; i < kTerminals; ++i) EXPECT_EQ(execs[i].body, "\"ok\\n\"") << ids[i];
    // A slow probe on a busy machine may time out; a refused channel must not happen.
    EXPECT_EQ(logs.count("Metrics poll error: The server refused"), 0u);

    // Down to two terminals on the primary: their probes go back to it and the extra
    // connections close once their last channel has gone.
    const auto extras = [&] {
        auto pool = app.state.connections.read();
        return std::vector(pool->begin()->second.begin() + 1, pool->begin()->second.end());
    }();
    std::vector<std::string> kept;
    for (const auto& id : ids) {
        if (kept.size() < 2 && shell_of(app, id)->connection() == primary)
            kept.push_back(id);
        else
            ASSERT_TRUE(app.call("disconnect_ssh", {{"sessionId", id}}).ok);
    }
    ASSERT_EQ(kept.size(), 2u);
    auto ended = [&] { return std::none_of(extras.begin(), extras.end(), [](const auto& c) { return c->is_alive(); }); };
    for (int i = 0; i < 300 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(ended());
    // Their TCP connections are gone too (one of an earlier test may still be closing).
    int now = 0;
    for (int i = 0; i < 100 && (now = client_connections_to(sshd->port()) - before) > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LE(now, 1);
    EXPECT_TRUE(primary->is_alive());
    // The next terminal finds the primary, and the closed extras have left the list.
    ASSERT_TRUE(app.call("connect_ssh", {{"sessionId", "sess_many99"}, {"hostId", h.id.to_string()}}).ok);
    EXPECT_EQ(shell_of(app, "sess_many99")->connection(), primary);
    auto pool = app.state.connections.read();
    EXPECT_EQ(pool->begin()->second, std::vector<std::shared_ptr<connection::SshConnection>>{primary});
}

TEST(SshConnectCommand, QuickConnectReusesOnlyTheSameLogin) {
    PAL_REQUIRE_SSHD(sshd);
    PAL_REQUIRE_PASSWORD_USER(sshd);
    SshApp app;
    LogCapture logs;
    auto connect = [&](const std::string& sid, Json payload) {
        return app.call("connect_ssh", {{"sessionId", sid}, {"hostId", "quick"}, {"payload", payload}});
    };
    auto r = connect("sess_q1", quick_payload(*sshd));
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(logs.count(std::string(kPrimaryLine) + "palitest@127.0.0.1"), 1u);

    // Array form, same login: reused, nothing logged.
    Json arr = Json::array({"127.0.0.1", kPasswordUser, password_user_password(), sshd->port()});
    ASSERT_TRUE(connect("sess_q2", arr).ok);
    EXPECT_EQ(logs.count(kPrimaryLine), 1u);
    EXPECT_EQ(shell_of(app, "sess_q1")->connection(), shell_of(app, "sess_q2")->connection());
    EXPECT_TRUE(shell_of(app, "sess_q1")->connection()->host_id().is_nil());

    // A wrong password never rides on the pooled connection.
    r = connect("sess_q3", quick_payload(*sshd, kPasswordUser, "wrong"));
    EXPECT_EQ(r.body, "SSH Error: Authentication failed");
    // Another user, another port: their own connections.
    r = connect("sess_q4", quick_payload(*sshd, "nosuchuser-pal", password_user_password()));
    EXPECT_EQ(r.body, "SSH Error: Authentication failed");
    Json other_port = quick_payload(*sshd);
    other_port["port"] = free_local_port();
    r = connect("sess_q5", other_port);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("SSH Error: ", 0), 0u) << r.body;
    EXPECT_EQ(logs.count(kPrimaryLine), 4u);

    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password_user_password()), std::string::npos) << line;
}

TEST(SshConnectCommand, EndedPrimaryIsReplacedOnTheNextConnect) {
    PAL_REQUIRE_SSHD(sshd);
    SshApp app;
    LogCapture logs;
    auto h = key_host(*sshd);
    ASSERT_TRUE(app.state.store->save_host(h));
    Json args = {{"sessionId", "sess_k"}, {"hostId", h.id.to_string()}};
    ASSERT_TRUE(app.call("connect_ssh", args).ok);
    auto conn = shell_of(app, "sess_k")->connection();
    ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_k"}, {"data", "echo READY''NOW\n"}}).ok);
    ASSERT_TRUE(app.wait_output("sess_k", "READYNOW", std::chrono::seconds(60)));
    // The shell's parent is the server process of the whole connection.
    ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_k"}, {"data", "kill -9 $PPID\n"}}).ok);
    for (int i = 0; i < 200 && conn->is_alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(conn->is_alive());
    EXPECT_EQ(app.call("send_ssh_data", {{"sessionId", "sess_k"}, {"data", "x"}}).body, "Failed to write");

    auto r = app.call("connect_ssh", args);
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(logs.count(kPrimaryLine), 2u);
    EXPECT_NE(shell_of(app, "sess_k")->connection(), conn);
    EXPECT_TRUE(shell_of(app, "sess_k")->connection()->is_alive());
}

// Opens `count` terminals on the saved host `h`, four at a time (tabs opened in quick
// succession), and waits until each one's shell runs and its figures came once.
std::vector<std::string> open_terminals(SshApp& app, const config::HostConfig& h, const std::string& prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(10 + i));
    std::vector<Reply> replies(ids.size());
    for (std::size_t wave = 0; wave < ids.size(); wave += 4) {
        std::vector<std::thread> threads;
        for (std::size_t i = wave; i < std::min(ids.size(), wave + 4); ++i)
            threads.emplace_back([&, i] {
                replies[i] = app.call("connect_ssh", {{"sessionId", ids[i]}, {"hostId", h.id.to_string()}});
            });
        for (auto& t : threads) t.join();
    }
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(replies[i].body, "\"Connected\"") << ids[i];
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_TRUE(app.call("send_ssh_data", {{"sessionId", ids[i]}, {"data", "echo RE''ADY\n"}}).ok);
        EXPECT_TRUE(app.wait_output(ids[i], "READY", std::chrono::seconds(60))) << ids[i];
    }
    for (const auto& id : ids)
        EXPECT_TRUE(app.host.wait_for(
            "ssh-metrics",
            [&](const auto& events) {
                return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.payload()["id"] == id; });
            },
            std::chrono::seconds(30)))
            << "no metrics for " << id;
    return ids;
}

// Every terminal of a full primary (and of a further connection) closed, and a new one
// opened at once: the server still counts the sessions it is closing and refuses for
// a moment. That refusal is waited out, not shown.
TEST(SshConnectCommand, TerminalOpenedRightAfterAllOthersClosedOpens) {
    PAL_REQUIRE_SSHD(sshd);
    SshApp app;
    LogCapture logs;
    auto h = key_host(*sshd);
    ASSERT_TRUE(app.state.store->save_host(h));
    auto ids = open_terminals(app, h, "sess_closed", 12);
    ASSERT_GE(logs.count("Connecting Extra for test server"), 1u);
    // Closed together, as a window's tabs are.
    {
        std::vector<std::thread> closing;
        for (const auto& id : ids)
            closing.emplace_back([&app, id] { EXPECT_TRUE(app.call("disconnect_ssh", {{"sessionId", id}}).ok); });
        for (auto& t : closing) t.join();
    }
    auto r = app.call("connect_ssh", {{"sessionId", "sess_closed99"}, {"hostId", h.id.to_string()}});
    EXPECT_EQ(r.body, "\"Connected\"");
    ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_closed99"}, {"data", "echo AG''AIN\n"}}).ok);
    EXPECT_TRUE(app.wait_output("sess_closed99", "AGAIN", std::chrono::seconds(60)));
}

// A server that takes no session at all: the terminal says what the server refused,
// in our words rather than libssh's ("channel 3 error (2) open failed").
TEST(SshConnectCommand, RefusedSessionSaysWhatTheServerRefused) {
    SshdOptions options;
    options.extra_config = "MaxSessions 0\n";
    auto sshd = SshdServer::start(options);
    if (!sshd) GTEST_SKIP() << SshdServer::skip_reason();
    SshApp app;
    auto h = key_host(*sshd);
    ASSERT_TRUE(app.state.store->save_host(h));
    auto r = app.call("connect_ssh", {{"sessionId", "sess_none"}, {"hostId", h.id.to_string()}});
    EXPECT_EQ(r.body, "Channel Error: The server refused to open a session");
}

// Where this process's writable memory holds `needle` (its mapping and offset), or ""
// when nowhere. The needle's own bytes and the scan's buffer are left out.
std::string writable_memory_holding(const std::string& needle_text) {
    const char* needle = needle_text.data();
    const std::size_t len = needle_text.size();
    const auto needle_begin = reinterpret_cast<std::uintptr_t>(needle);
    const auto needle_end = needle_begin + len;
    static std::vector<char> buf(1 << 20);
    const auto own_begin = reinterpret_cast<std::uintptr_t>(buf.data());
    const auto own_end = own_begin + buf.size();
    std::ifstream maps("/proc/self/maps");
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::string line, found;
    while (found.empty() && std::getline(maps, line)) {
        std::uintptr_t begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[1] != 'w') continue;
        for (std::uintptr_t at = begin; at < end && found.empty();) {
            const std::size_t n = std::min<std::uintptr_t>(buf.size(), end - at);
            if (at < own_end && at + n > own_begin) {
                at += n;
                continue;
            }
            const ssize_t got = ::pread(mem, buf.data(), n, static_cast<off_t>(at));
            if (got <= 0) break;
            for (char* from = buf.data(); found.empty();) {
                const std::size_t left = static_cast<std::size_t>(buf.data() + got - from);
                auto* hit = static_cast<char*>(::memmem(from, left, needle, len));
                if (!hit) break;
                const auto where = at + static_cast<std::uintptr_t>(hit - buf.data());
                if (where < needle_begin || where >= needle_end)
                    found = line + " at +" + std::to_string(where - begin);
                from = hit + 1;
            }
            // Overlap the next read, so a copy across the border is seen.
            at += static_cast<std::uintptr_t>(got) > len ? static_cast<std::uintptr_t>(got) - len + 1 : 1;
        }
    }
    ::close(mem);
    return found;
}

// A quick connect's password is never saved: the pool keeps it for further
// connections of that login while the terminal is open, and once the terminal has
// gone no copy is left in memory.
TEST(SshConnectCommand, QuickConnectPasswordLeavesMemoryWithItsTerminal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory unwiped for a while and maps terabytes of shadow
    // memory: the scan would prove nothing and read for ever.
    GTEST_SKIP() << "the memory scan needs a build without a sanitizer";
#endif
    PAL_REQUIRE_SSHD(sshd);
    PAL_REQUIRE_PASSWORD_USER(sshd);
    SshApp app;
    {
        // The test's own copy is wiped before it is freed.
        Json args = {{"sessionId", "sess_pw"}, {"hostId", "quick"},
                     {"payload", {{"host", "127.0.0.1"}, {"user", kPasswordUser}, {"pass", password_user_password()},
                                  {"port", sshd->port()}}}};
        auto r = app.call("connect_ssh", args);
        auto& pass = args["payload"]["pass"].get_ref<std::string&>();
        OPENSSL_cleanse(pass.data(), pass.size());
        ASSERT_EQ(r.body, "\"Connected\"");
    }
    ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_pw"}, {"data", "echo LOG''GED\n"}}).ok);
    ASSERT_TRUE(app.wait_output("sess_pw", "LOGGED", std::chrono::seconds(60)));
    // While the terminal is open its login is at hand: the scan does find it.
    EXPECT_NE(writable_memory_holding(password_user_password()), "");

    ASSERT_TRUE(app.call("disconnect_ssh", {{"sessionId", "sess_pw"}}).ok);
    // The shell and metrics tasks let go of the connection in their own time.
    std::string where = writable_memory_holding(password_user_password());
    for (int i = 0; i < 100 && !where.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        where = writable_memory_holding(password_user_password());
    }
    EXPECT_EQ(where, "");
    // The pooled connection lives on, and the next quick connect brings the login back.
    auto again = app.call("connect_ssh", {{"sessionId", "sess_pw2"}, {"hostId", "quick"}, {"payload", quick_payload(*sshd)}});
    EXPECT_EQ(again.body, "\"Connected\"");
}

}  // namespace
}  // namespace pal::testing
