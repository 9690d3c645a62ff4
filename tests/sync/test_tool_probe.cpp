// The tool probe runs real programs: found or not, exit codes, floods of output, hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "commands/registry.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "sync/tool_probe.hpp"

namespace pal::sync {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the text is on disk and no
// write handle is open when the script is run. Running a file still open for writing would fail
// with "text file busy".
fs::path script(const fs::path& dir, const char* name, const std::string& body) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Changes PATH for the whole process until the scope ends, so later tests get the former value
// back. The old value is copied first, because setenv may invalidate the pointer from getenv.
class PathGuard {
public:
    explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", path.c_str(), 1);
    }
    ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(ToolProbe, ExitCodeZeroOnlyOutputDiscardedHangsBounded) {
    pal::testing::TempDir t;
    script(t.path(), "ok-tool", "echo version 1; echo warn >&2; exit 0");
    script(t.path(), "fails-tool", "echo version 1; exit 1");
    // More than a pipe holds on both streams: the probe must drain both.
    script(t.path(), "loud-tool", "head -c 2000000 /dev/zero; head -c 2000000 /dev/zero >&2; exit 0");
    script(t.path(), "stdin-tool", "cat; exit 0");  // ends only because its input is empty
    // With exec the sleep takes over the shell's process, so one process has to be stopped and no
    // orphan sleep stays behind.
    script(t.path(), "hang-tool", "exec sleep 60");
    std::ofstream(t.path() / "not-exec") << "x";

    // The scripts' directory comes first, while the system directories stay because the scripts
    // call head, cat and sleep.
    PathGuard path(t.path().string() + ":/usr/bin:/bin");
    const std::vector<std::string> none;
    EXPECT_TRUE(probe_tool("ok-tool", none));
    EXPECT_FALSE(probe_tool("fails-tool", none));
    EXPECT_TRUE(probe_tool("loud-tool", none));
    EXPECT_TRUE(probe_tool("stdin-tool", none));
    EXPECT_FALSE(probe_tool("not-exec", none));
    EXPECT_FALSE(probe_tool("no-such-tool-anywhere", none));
    // The word after the command string becomes $0, so only a and b count and $# is 2. Without its
    // arguments sh would read empty input and exit 0, which the probe would report as true.
    const std::vector<std::string> args = {"-c", "exit $#", "sh", "a", "b"};
    EXPECT_FALSE(probe_tool("sh", args));  // the arguments arrive: exit 2

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe_tool("hang-tool", none, std::chrono::milliseconds(300)));
    // The limit is 300 ms; five seconds leaves room for a busy machine yet stays far below the
    // script's 60.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ToolProbe, CheckLocalToolsCommandWithAndWithoutThePrograms) {
    pal::testing::TestApp app{register_sync_commands};
    {
        // The installed rsync and sshpass are found on the ordinary PATH.
        if (!fs::exists("/usr/bin/rsync") || !fs::exists("/usr/bin/sshpass"))
            GTEST_SKIP() << "rsync and sshpass are installed by scripts/install-test-deps.sh";
        auto r = app.call("check_local_tools", Json::object());
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(r.body, R"({"rsync":true,"sshpass":true,"local_os":"linux"})");
    }
    {
        // Declared before the guard, so PATH is restored before the directory is removed.
        pal::testing::TempDir empty;
        PathGuard path(empty.path().string());
        auto r = app.call("check_local_tools", Json::object());
        ASSERT_TRUE(r.ok) << r.body;
        EXPECT_EQ(r.body, R"({"rsync":false,"sshpass":false,"local_os":"linux"})");
    }
}

}  // namespace
}  // namespace pal::sync
