// The local shell through its commands, with /bin/sh on a real pseudo-terminal.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <thread>
#include <string>

#include "commands/registry.hpp"
#include "host_port/terminal_output.hpp"
#include "support/app_fixture.hpp"
#include "terminal/pty.hpp"

namespace pal {
namespace {

using namespace std::chrono_literals;

// Drives the shell only by command name and reads its output back from the events the test host
// records. The state is touched directly just for process ids and the stored entries.
class LocalShell : public ::testing::Test {
protected:
    // Runs before each test, so the test that points SHELL at a missing program does not affect
    // the others.
    void SetUp() override {
        ::setenv("SHELL", "/bin/sh", 1);
    }

    Reply call(std::string_view name, const Json& args) { return app.call(name, args); }

    void spawn(const std::string& id, int rows = 24, int cols = 80) {
        auto r = call("spawn_local_pty", {{"sessionId", id}, {"rows", rows}, {"cols", cols}});
        ASSERT_TRUE(r.ok) << r.body;
        ASSERT_EQ(r.body, "null");
    }
    void send(const std::string& id, const std::string& data) {
        auto r = call("send_local_pty_data", {{"sessionId", id}, {"data", data}});
        ASSERT_TRUE(r.ok) << r.body;
    }

    // Output so far per session id; events are parsed once, as they come.
    const std::string& output(const std::string& id) {
        auto events = app.host.events("ssh-data");
        // The position is shared by all ids: a call for one session also files the new bytes of
        // the others, so none are lost when tests switch between sessions.
        for (; parsed_ < events.size(); ++parsed_) {
            auto p = events[parsed_].payload();
            auto& out = outputs_[p["id"].get<std::string>()];
            for (const auto& b : p["data"]) out.push_back(static_cast<char>(b.get<int>()));
        }
        return outputs_[id];
    }
    // Searches all output since the spawn, and the terminal echoes typed input too. The needle
    // must therefore be something only the shell's result contains, which is why tests type sums
    // such as $((6*7)) and wait for 42.
    bool wait_for_output(const std::string& id, const std::string& needle, std::chrono::milliseconds t = 10s) {
        auto deadline = std::chrono::steady_clock::now() + t;
        while (output(id).find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The id must have an entry. Take the pid before a second spawn under the same id, since the
    // entry then belongs to the new shell.
    pid_t shell_pid(const std::string& id) {
        auto map = app.state.local_ptys.read();
        return map->at(id)->shell_pid();
    }

    testing::TestApp app{register_local_term_commands};
    std::size_t parsed_ = 0;
    std::map<std::string, std::string> outputs_;
};

TEST_F(LocalShell, RunsCommandsAndAnswersUnknownIdsWithNull) {
    spawn("sess_a");
    // The terminal turns the typed carriage return into a newline, and each newline printed into
    // "\r\n", hence the ending looked for below.
    send("sess_a", "echo $((6*7))\r");
    EXPECT_TRUE(wait_for_output("sess_a", "42\r\n")) << output("sess_a");

    for (const char* name : {"send_local_pty_data", "resize_local_pty"}) {
        // One argument object serves both commands: data for the first, rows and cols for the
        // second.
        auto r = call(name, {{"sessionId", "sess_none"}, {"data", "x"}, {"rows", 1}, {"cols", 1}});
        EXPECT_TRUE(r.ok) << name;
        EXPECT_EQ(r.body, "null");
    }
}

TEST_F(LocalShell, OutputArrivesInOrderInChunksOfAtMost4096) {
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09d|", i);
        expected += buf;
    }
    ASSERT_EQ(expected.size(), 10000u);
    spawn("sess_b");
    // printf repeats its format for each argument, giving 1000 pieces of ten characters with
    // nothing between them. Any lost, doubled or swapped chunk breaks the match.
    send("sess_b", "printf '%09d|' $(seq 0 999)\n");
    ASSERT_TRUE(wait_for_output("sess_b", expected));
    auto events = app.host.events("ssh-data");
    for (const auto& e : events) {
        auto data = e.payload()["data"];
        ASSERT_TRUE(data.is_array());
        EXPECT_LE(data.size(), terminal::LocalPty::kReadChunk);
        for (const auto& b : data) ASSERT_TRUE(b.is_number_unsigned() && b.get<int>() <= 255);
    }
    // Two chunks of 4096 hold 8192 bytes, less than the 10000 expected, so at least three events
    // are needed.
    EXPECT_GE(events.size(), 3u);
}

TEST_F(LocalShell, ResizeReachesTheTerminal) {
    spawn("sess_c");
    auto r = call("resize_local_pty", {{"sessionId", "sess_c"}, {"rows", 30}, {"cols", 100}});
    ASSERT_TRUE(r.ok) << r.body;
    send("sess_c", "stty size\n");
    EXPECT_TRUE(wait_for_output("sess_c", "30 100\r\n"));
}

TEST_F(LocalShell, SecondSpawnUnderOneIdHangsUpAndReapsTheFirst) {
    spawn("sess_d");
    pid_t first = shell_pid("sess_d");
    spawn("sess_d");
    int status;
    errno = 0;
    // waitpid would give 0 for a running child and its pid for an uncollected one; -1 with ECHILD
    // means it was already collected. There is no polling, so the second spawn must finish this
    // before it replies.
    EXPECT_EQ(::waitpid(first, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);  // already collected: no zombie left
    EXPECT_EQ(app.state.local_ptys.read()->size(), 1u);
    EXPECT_NE(shell_pid("sess_d"), first);
    send("sess_d", "echo second-$((1+1))\n");
    EXPECT_TRUE(wait_for_output("sess_d", "second-2"));
}

// A shell that exits is collected, also one that leaves a background job behind.
TEST_F(LocalShell, ShellThatExitsIsReaped) {
    spawn("sess_e1");
    spawn("sess_e2");
    pid_t plain = shell_pid("sess_e1"), with_job = shell_pid("sess_e2");
    send("sess_e1", "exit\n");
    // The background sleep keeps the terminal open after its shell has gone, so waiting for the
    // terminal to close would collect this shell too late.
    send("sess_e2", "sleep 4 & exit\n");
    auto reaped = [](pid_t pid) {
        int status;
        errno = 0;
        return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
    };
    // At most 150 rounds of 20 ms, about 3 seconds: shorter than the 4-second sleep, so a shell
    // collected only after its job ends fails the test.
    for (int i = 0; i < 150 && !(reaped(plain) && reaped(with_job)); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(reaped(plain));
    EXPECT_TRUE(reaped(with_job));
    EXPECT_EQ(app.state.local_ptys.read()->count("sess_e1"), 1u);  // the entries stay
}

// The page is told how the shell ended, after its last output; a shell we hang up
// ourselves (a second spawn under its id) is not reported.
TEST_F(LocalShell, ShellEndIsToldAfterItsLastOutput) {
    struct Case {
        const char* id;
        const char* input;
        const char* reason;
    };
    const Case cases[] = {
        {"sess_x3", "echo last-$((1+2)); exit 3\n", "exit status 3"},
        {"sess_x0", "echo last-$((1+2)); exit\n", "exit status 0"},
        {"sess_k9", "echo last-$((1+2)); kill -9 $$\n", "killed by signal 9"},
    };
    for (const auto& c : cases) spawn(c.id);
    // The second spawn hangs up the first shell, and the replacement is left running, so neither
    // should produce an end event.
    spawn("sess_rep");
    spawn("sess_rep");
    for (const auto& c : cases) send(c.id, c.input);
    auto ended = [&](const std::vector<testing::RecordedEvent>& ev) {
        std::size_t n = 0;
        // Adds one for each event of another session, so a wrong report for sess_rep cannot stand
        // in for one of the three awaited.
        for (const auto& e : ev) n += e.payload()["id"] != "sess_rep";
        return n >= std::size(cases);
    };
    ASSERT_TRUE(app.host.wait_for("ssh-ended", ended, 10s));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_NE(output(c.id).find("last-3"), std::string::npos);
        // Taken without a name filter, the events keep their order across both kinds, so the
        // indexes of output and end can be compared.
        auto all = app.host.events();
        std::ptrdiff_t last_data = -1, end = -1, ends = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            auto p = all[i].payload();
            if (p["id"] != c.id) continue;
            if (all[i].name == "ssh-data") last_data = static_cast<std::ptrdiff_t>(i);
            if (all[i].name == "ssh-ended") {
                end = static_cast<std::ptrdiff_t>(i);
                ++ends;
                EXPECT_EQ(p["reason"], c.reason);
            }
        }
        EXPECT_EQ(ends, 1);
        EXPECT_GT(end, last_data);
    }
    for (const auto& e : app.host.events("ssh-ended")) EXPECT_NE(e.payload()["id"], "sess_rep");
}

TEST_F(LocalShell, SlowPageStopsTheReadingWithoutLoss) {
    // Set before the spawn so that no delivery completes early. Events are still recorded while
    // held, which lets output() show how far the reading went.
    app.host.hold_deliveries = true;
    spawn("sess_f");
    constexpr std::size_t kTotal = 3'000'000;
    // Octal 130 is 88, the letter X. The echoed command has no capital X, so counting that letter
    // gives exactly the bytes produced.
    send("sess_f", "head -c 3000000 /dev/zero | tr '\\0' '\\130'; echo; echo done-$((2+3))\n");
    // The reading fills what may wait for the page, then stops: a little later it has
    // gone no further.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (output("sess_f").size() < TerminalOutput::kDefaultMaxInFlight && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(output("sess_f").size(), TerminalOutput::kDefaultMaxInFlight) << "the reading stopped short";
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(output("sess_f").size(), TerminalOutput::kDefaultMaxInFlight + 2 * terminal::LocalPty::kReadChunk);

    // Cleared before the release, so events sent from then on are not held again.
    app.host.hold_deliveries = false;
    app.host.release_deliveries();
    ASSERT_TRUE(wait_for_output("sess_f", "done-5", 30s));
    auto out = output("sess_f");
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), 'X')), kTotal);
}

// A descriptor that another part of the program left inheritable must not reach the shell.
TEST_F(LocalShell, ShellGetsOnlyItsTerminal) {
    // Plain pipe() sets no close-on-exec flag, so both ends would survive into a program started
    // without further care.
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    spawn("sess_h");
    // The typing shell expands $$ to its own pid, so ls lists the shell's descriptors and not its
    // own.
    send("sess_h", "ls -l /proc/$$/fd/; echo fds-$((40+2))\n");
    ASSERT_TRUE(wait_for_output("sess_h", "fds-42"));
    auto out = output("sess_h");
    EXPECT_EQ(out.find("pipe:"), std::string::npos) << out;
    // ptmx is the master side of the terminal, which belongs to this program; the shell should
    // hold only the /dev/pts side.
    EXPECT_EQ(out.find("ptmx"), std::string::npos) << out;
    EXPECT_NE(out.find("0 -> /dev/pts/"), std::string::npos) << out;
    ::close(leaky[0]);
    ::close(leaky[1]);
}

TEST_F(LocalShell, ShellThatCannotStartIsReportedAndNotStored) {
    ::setenv("SHELL", "/nonexistent/shell", 1);
    auto r = call("spawn_local_pty", {{"sessionId", "sess_g"}, {"rows", 24}, {"cols", 80}});
    EXPECT_FALSE(r.ok);
    // The failure to run the program has to come back in the spawn reply itself, with the system's
    // error text, not as a session that ends at once.
    EXPECT_TRUE(r.body.starts_with("Failed to start /nonexistent/shell: No such file or directory")) << r.body;
    EXPECT_EQ(app.state.local_ptys.read()->count("sess_g"), 0u);
}

}  // namespace
}  // namespace pal
