// Against tinysshd, a server other than OpenSSH: a terminal opens, runs commands and
// follows size changes (tinysshd ends the connection for a window change sent before
// the shell runs), and a saved host's listing, upload and download work.
#include <gtest/gtest.h>

#include <string>

#include "commands/registry.hpp"
#include "ssh_test_env.hpp"
#include "support/files.hpp"
#include "support/tinysshd_fixture.hpp"

namespace pal::testing {
namespace {

using namespace std::chrono_literals;

TEST(Tinysshd, TerminalAndFilesWork) {
    auto* tiny = TinysshdServer::shared();
    if (!tiny) GTEST_SKIP() << TinysshdServer::skip_reason();
    SshApp app;
    register_sftp_io_commands(app.dispatcher);
    register_sftp_transfer_commands(app.dispatcher);
    config::HostConfig host;
    host.id = Uuid::random_v4();
    host.name = "tinysshd";
    host.hostname = "127.0.0.1";
    host.port = tiny->port();
    host.username = tiny->user();
    host.key_path = tiny->user_key().string();
    ASSERT_TRUE(app.state.store->save_host(host));
    const std::string id = host.id.to_string();

    auto r = app.call("connect_ssh", {{"sessionId", "sess_tiny"}, {"hostId", id}});
    ASSERT_EQ(r.body, "\"Connected\"") << tiny->log_text();
    ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_tiny"}, {"data", "echo $((6*7))x; stty size\n"}}).ok);
    EXPECT_TRUE(app.wait_output("sess_tiny", "42x\r\n24 80\r\n", 60s)) << app.output_of("sess_tiny");
    // Once the shell runs, size changes reach it.
    ASSERT_TRUE(app.call("resize_ssh_session", {{"sessionId", "sess_tiny"}, {"rows", 33}, {"cols", 101}}).ok);
    for (int i = 0; i < 50 && app.output_of("sess_tiny").find("33 101") == std::string::npos; ++i) {
        ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_tiny"}, {"data", "stty size\n"}}).ok);
        app.wait_output("sess_tiny", "33 101", 200ms);
    }
    EXPECT_NE(app.output_of("sess_tiny").find("33 101\r\n"), std::string::npos) << app.output_of("sess_tiny");

    // The server runs as root on this machine: the remote files are checked on the local disk.
    TempDir remote, local;
    spit(remote.path() / "report.txt", "report");
    auto listed = app.call("sftp_list_files", {{"hostId", id}, {"path", remote.path().string()}});
    ASSERT_TRUE(listed.ok) << listed.body;
    auto entries = Json::parse(listed.body);
    ASSERT_EQ(entries.size(), 1u) << listed.body;
    EXPECT_EQ(entries[0]["name"], "report.txt");

    std::string payload(3 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 5);
    spit(local.path() / "up.bin", payload);
    auto up = app.call("sftp_upload_path", {{"hostId", id},
                                            {"localPath", (local.path() / "up.bin").string()},
                                            {"path", (remote.path() / "up.bin").string()}});
    ASSERT_TRUE(up.ok) << up.body;
    EXPECT_TRUE(slurp(remote.path() / "up.bin") == payload);

    app.host.save_path = local.path() / "down.bin";
    auto down = app.call("sftp_download", {{"hostId", id}, {"path", (remote.path() / "up.bin").string()}});
    ASSERT_TRUE(down.ok) << down.body;
    EXPECT_TRUE(slurp(local.path() / "down.bin") == payload);

    ASSERT_TRUE(app.call("disconnect_ssh", {{"sessionId", "sess_tiny"}}).ok);
}

}  // namespace
}  // namespace pal::testing
