// Terminal sessions on a real server: output events, input, resize, exec, shell end,
// disconnect, session limits and flow control under a slow page.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "host_port/terminal_output.hpp"
#include "connection/ssh_shell.hpp"
#include "ssh_test_env.hpp"

namespace pal::testing {
namespace {

using namespace std::chrono_literals;

class SshTerminal : public ::testing::Test {
protected:
    void SetUp() override {
        sshd_ = SshdServer::shared();
        if (!sshd_) GTEST_SKIP() << SshdServer::skip_reason();
        host_ = key_host(*sshd_);
        ASSERT_TRUE(app_.state.store->save_host(host_));
    }
    Reply connect(const std::string& sid) {
        return app_.call("connect_ssh", {{"sessionId", sid}, {"hostId", host_.id.to_string()}});
    }
    Reply send(const std::string& sid, const std::string& data) {
        return app_.call("send_ssh_data", {{"sessionId", sid}, {"data", data}});
    }
    std::shared_ptr<connection::SshShell> shell(const std::string& sid) {
        auto s = app_.state.ssh_sessions.read();
        auto it = s->find(sid);
        return it == s->end() ? nullptr : it->second;
    }
    // Runs `cmd` in the shell and returns what it printed between two markers.
    std::string run_in_shell(const std::string& sid, const std::string& cmd) {
        static int n = 0;
        std::string tag = "M" + std::to_string(++n) + "K";
        // The markers are assembled by the shell so the echoed command line never matches.
        EXPECT_TRUE(send(sid, "echo " + tag.substr(0, 1) + "''" + tag.substr(1) + "; " + cmd + "; echo E''" + tag + "\n").ok);
        // The first command waits for the login shell's start-up, which reads the
        // account's own start-up files: seconds on a busy machine.
        EXPECT_TRUE(app_.wait_output(sid, "E" + tag, 60s));
        auto out = app_.output_of(sid);
        auto end = out.rfind("E" + tag);
        if (end == std::string::npos || end == 0) return {};
        auto begin = out.rfind(tag + "\r\n", end - 1);
        if (begin == std::string::npos) return {};
        return out.substr(begin + tag.size() + 2, end - begin - tag.size() - 2);
    }

    // The reason of the session's "ssh-ended" event ("" when none came in time).
    std::string wait_end(const std::string& sid, std::chrono::milliseconds timeout) {
        std::string reason;
        app_.host.wait_for(
            "ssh-ended",
            [&](const auto& ev) {
                for (const auto& e : ev)
                    if (auto p = e.payload(); p["id"] == sid) {
                        reason = p["reason"].template get<std::string>();
                        return true;
                    }
                return false;
            },
            timeout);
        return reason;
    }

    // Waits until the shell runs commands (a login shell may take a while to start).
    void wait_ready(const std::string& sid) { run_in_shell(sid, "true"); }

    SshdServer* sshd_ = nullptr;
    config::HostConfig host_;
    SshApp app_;
};

TEST_F(SshTerminal, EchoResizeAndUtf8BothWays) {
    ASSERT_TRUE(connect("sess_t1").ok);
    ASSERT_TRUE(send("sess_t1", "echo $((6*7))\n").ok);
    EXPECT_TRUE(app_.wait_output("sess_t1", "42\r\n", 60s));

    auto events = app_.host.events("ssh-data");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].payload_json.rfind("{\"id\":\"sess_t1\",\"data\":[", 0), 0u);

    EXPECT_EQ(run_in_shell("sess_t1", "stty size"), "24 80\r\n");
    EXPECT_TRUE(app_.call("resize_ssh_session", {{"sessionId", "sess_t1"}, {"rows", 33}, {"cols", 101}}).ok);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run_in_shell("sess_t1", "stty size"), "33 101\r\n");

    // "é" typed arrives as its two UTF-8 bytes, and printed comes back as them.
    EXPECT_EQ(run_in_shell("sess_t1", "printf '%s' 'é' | od -An -tx1 | tr -d ' '"), "c3a9\r\n");
    EXPECT_EQ(run_in_shell("sess_t1", "printf '\\303\\251\\n'"), "\xc3\xa9\r\n");
}

TEST_F(SshTerminal, CommandsOnUnknownSessionsAndPoll) {
    const std::string missing = "sess_missing";
    EXPECT_EQ(send(missing, "x").body, "Session not found");
    EXPECT_EQ(app_.call("resize_ssh_session", {{"sessionId", missing}, {"rows", 1}, {"cols", 1}}).body, "Session not found");
    EXPECT_EQ(app_.call("exec_ssh_silent", {{"sessionId", missing}, {"command", "true"}}).body, "Session not found");
    for (int i = 0; i < 2; ++i) {
        auto r = app_.call("disconnect_ssh", {{"sessionId", missing}});
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.body, "null");
    }
    auto p = app_.call("poll_ssh", {{"sessionId", missing}});
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.body, "{\"data\":\"\",\"metrics\":null}");
}

TEST_F(SshTerminal, ExecSilentAnswersStandardOutputAsText) {
    ASSERT_TRUE(connect("sess_x").ok);
    auto exec = [&](const std::string& cmd) {
        return app_.call("exec_ssh_silent", {{"sessionId", "sess_x"}, {"command", cmd}});
    };
    EXPECT_EQ(exec("echo hello; echo hidden >&2").body, "\"hello\\n\"");
    EXPECT_EQ(exec("echo only-err >&2").body, "\"\"");
    EXPECT_EQ(exec("printf 'a\\377b'").body, "\"a\xef\xbf\xbd" "b\"");
}

TEST_F(SshTerminal, SlowCommandOnOneTerminalDoesNotHoldUpTyping) {
    ASSERT_TRUE(connect("sess_slow").ok);
    ASSERT_TRUE(connect("sess_fast").ok);
    wait_ready("sess_fast");
    std::thread slow([&] { app_.call("exec_ssh_silent", {{"sessionId", "sess_slow"}, {"command", "sleep 3"}}); });
    std::this_thread::sleep_for(300ms);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(send("sess_fast", "echo fast''done\n").ok);
    EXPECT_TRUE(app_.wait_output("sess_fast", "fastdone", 2s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    slow.join();
}

TEST_F(SshTerminal, ShellExitEndsTheTaskTellsThePageAndTheEntryStays) {
    ASSERT_TRUE(connect("sess_e").ok);
    auto sh = shell("sess_e");
    wait_ready("sess_e");
    // The probe has reported at least once, so its stop below is seen.
    ASSERT_TRUE(app_.host.wait_for("ssh-metrics", [](const auto& ev) { return !ev.empty(); }, 20s));
    ASSERT_TRUE(send("sess_e", "exit 3\n").ok);
    auto reason = wait_end("sess_e", 10s);
    EXPECT_EQ(reason, "exit status 3");
    for (int i = 0; i < 100 && sh->shell_task_running(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sh->shell_task_running());
    EXPECT_EQ(shell("sess_e"), sh);
    // The connection lives on: input is accepted, size changes are dropped.
    EXPECT_EQ(send("sess_e", "ignored").body, "null");
    EXPECT_EQ(app_.call("resize_ssh_session", {{"sessionId", "sess_e"}, {"rows", 10}, {"cols", 10}}).body, "null");
    // The metrics task stopped with the shell (it samples every 2 s).
    auto samples = app_.host.events("ssh-metrics").size();
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(app_.host.events("ssh-metrics").size(), samples);
    EXPECT_EQ(app_.host.events("ssh-ended").size(), 1u);
}

// The server ends the session: its shell killed (the connection lives on), or the
// server's process of the connection killed (the connection is lost).
TEST_F(SshTerminal, ShellEndedOnTheServerTellsThePageWhy) {
    struct Case {
        const char* sid;
        const char* victim;  // in the remote shell's words
        const char* reason;  // the reason's beginning
    };
    for (const Case& c : {Case{"sess_kshell", "$$", "closed by the server"},
                          Case{"sess_kconn", "$PPID", "connection lost ("}}) {
        SCOPED_TRACE(c.sid);
        LogCapture logs;
        ASSERT_TRUE(connect(c.sid).ok);
        int pid = std::atoi(run_in_shell(c.sid, std::string("echo ") + c.victim).c_str());
        ASSERT_GT(pid, 1);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        auto reason = wait_end(c.sid, 15s);
        EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        // No probe runs on after the end ("Metrics poll error" every few seconds).
        std::this_thread::sleep_for(200ms);
        auto errors = logs.count("Metrics poll error");
        std::this_thread::sleep_for(7500ms);
        EXPECT_EQ(logs.count("Metrics poll error"), errors);
        // A disconnect afterwards is quiet.
        ASSERT_TRUE(app_.call("disconnect_ssh", {{"sessionId", c.sid}}).ok);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(app_.host.events("ssh-ended").size(), 2u);
}

TEST_F(SshTerminal, DisconnectClosesTheChannelAndRepeatedCyclesSucceed) {
    ASSERT_TRUE(connect("sess_d").ok);
    auto pid_text = run_in_shell("sess_d", "echo $$");
    int pid = std::atoi(pid_text.c_str());
    ASSERT_GT(pid, 0) << pid_text;
    ASSERT_TRUE(app_.call("disconnect_ssh", {{"sessionId", "sess_d"}}).ok);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "the remote shell still runs after disconnect_ssh";
    EXPECT_EQ(send("sess_d", "x").body, "Session not found");
    EXPECT_TRUE(app_.host.events("ssh-ended").empty());  // our own end is not told

    // More cycles than the server's 10 sessions per connection.
    for (int i = 0; i < 11; ++i) {
        auto sid = "sess_c" + std::to_string(i);
        auto r = connect(sid);
        ASSERT_TRUE(r.ok) << "cycle " << i << ": " << r.body;
        wait_ready(sid);
        ASSERT_TRUE(app_.call("disconnect_ssh", {{"sessionId", sid}}).ok);
    }
}

// What the process whose id `pid_file` holds has written so far (its kernel count);
// nothing when there is no such file or the process has ended.
std::optional<long long> bytes_written_by(const std::filesystem::path& pid_file) {
    std::ifstream pf(pid_file);
    long pid = 0;
    if (!(pf >> pid)) return std::nullopt;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return std::nullopt;
}

TEST_F(SshTerminal, StalledPageStopsTheServerInsteadOfBuffering) {
    ASSERT_TRUE(connect("sess_stall").ok);
    wait_ready("sess_stall");
    TempDir dir;
    const auto pid_file = dir.path() / "writer.pid";
    app_.host.hold_deliveries = true;
    ASSERT_TRUE(send("sess_stall", "sh -c 'echo $$ > " + pid_file.string() + "; exec head -c 64000000 /dev/zero'\n").ok);
    std::this_thread::sleep_for(4s);
    // Output is far faster than 4 s for 64 MB: had the window stayed open, the writer
    // would be done and all of it would sit in our memory now. What the writer got out
    // bounds what we hold (the rest sits in the pty, sshd and the sockets); counted at
    // the server, since the resident size also counts a sanitizer's own memory.
    const auto written = bytes_written_by(pid_file);
    EXPECT_TRUE(written) << "the writer did not start, or wrote all of it";
    if (written) EXPECT_LT(*written, 16 << 20);
    ASSERT_TRUE(app_.call("disconnect_ssh", {{"sessionId", "sess_stall"}}).ok);
    app_.host.hold_deliveries = false;
    app_.host.release_deliveries();
}

TEST_F(SshTerminal, SlowPageBoundsBytesInFlightAndLosesNothing) {
    ASSERT_TRUE(connect("sess_flow").ok);
    wait_ready("sess_flow");
    const std::size_t total = 4 * 1024 * 1024;
    // Counts the 'Q' bytes and the end mark of new events only (the recording grows).
    std::size_t seen_events = 0, count = 0;
    std::string tail;
    bool ended = false;
    auto update = [&] {
        auto events = app_.host.events("ssh-data");
        for (; seen_events < events.size(); ++seen_events) {
            auto p = events[seen_events].payload();
            if (p["id"] != "sess_flow") continue;
            for (const auto& b : p["data"]) {
                char c = static_cast<char>(b.get<int>());
                count += c == 'Q';
                tail += c;
                if (tail.size() > 16) tail.erase(0, 1);
                ended = ended || tail.find("ENDMARK") != std::string::npos;
            }
        }
    };
    update();
    count = 0;
    app_.host.hold_deliveries = true;
    ASSERT_TRUE(send("sess_flow", "stty -echo; head -c " + std::to_string(total) + " /dev/zero | tr '\\0' '\\121'; echo; echo END''MARK\n").ok);
    std::this_thread::sleep_for(3s);
    update();
    // The page took nothing: at most the in-flight limit plus one data message went out.
    // A message is as large as what libssh holds for the channel, and when the owner
    // thread is slow that is a whole channel window (libssh's 1,280,000 bytes).
    constexpr std::size_t kLibsshWindow = 1'280'000;
    EXPECT_LE(count, TerminalOutput::kDefaultMaxInFlight + kLibsshWindow);
    EXPECT_GT(count, 0u);

    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        app_.host.release_deliveries();
        std::this_thread::sleep_for(20ms);
        update();
    }
    app_.host.hold_deliveries = false;
    app_.host.release_deliveries();
    EXPECT_TRUE(ended);
    EXPECT_EQ(count, total);
}

}  // namespace
}  // namespace pal::testing
