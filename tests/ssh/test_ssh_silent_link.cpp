// A link that falls silent, as one through a NAT or firewall that has forgotten the
// connection: nothing arrives and nothing closes. The keepalives go unanswered and
// the terminal is told its connection was lost; an SFTP request that gets no answer
// ends its connection too, so the next command connects again.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "commands/registry.hpp"
#include "ssh_test_env.hpp"
#include "support/files.hpp"
#include "support/link_relay.hpp"

namespace pal::testing {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

TEST(SilentLink, TerminalIsToldAndTheNextListingConnectsAgain) {
    PAL_REQUIRE_SSHD(sshd);
    SshApp app;
    register_sftp_io_commands(app.dispatcher);
    LinkRelay relay(sshd->port());
    auto host = key_host(*sshd);
    host.port = relay.port();
    ASSERT_TRUE(app.state.store->save_host(host));
    const std::string id = host.id.to_string();
    TempDir remote;
    spit(remote.path() / "there", "x");
    auto list = [&] { return app.call("sftp_list_files", {{"hostId", id}, {"path", remote.path().string()}}); };

    ASSERT_TRUE(app.call("connect_ssh", {{"sessionId", "sess_nat"}, {"hostId", id}}).ok);
    ASSERT_TRUE(app.call("send_ssh_data", {{"sessionId", "sess_nat"}, {"data", "echo UP''NOW\n"}}).ok);
    ASSERT_TRUE(app.wait_output("sess_nat", "UPNOW", 60s));
    auto first = list();
    ASSERT_TRUE(first.ok) << first.body;  // the host's SFTP connection is open too
    const int connections = relay.connections();

    relay.freeze();
    const auto frozen = clock::now();
    // Listings right away: the first may fail, as its connection is silent; the next
    // one makes a new connection (new ones pass, as through the NAT) and works.
    auto listings = std::async(std::launch::async, [&] {
        std::vector<Reply> replies{list()};
        if (!replies.back().ok) replies.push_back(list());
        return replies;
    });

    std::string reason;
    app.host.wait_for(
        "ssh-ended",
        [&](const auto& events) {
            for (const auto& e : events)
                if (auto p = e.payload(); p["id"] == "sess_nat") {
                    reason = p["reason"].template get<std::string>();
                    return true;
                }
            return false;
        },
        60s);
    const auto took = clock::now() - frozen;
    EXPECT_EQ(reason, "connection lost (Connection timed out: no answer from the server)");
    // Three keepalives, 10 s apart, unanswered: about 30 s, not an error of the link.
    EXPECT_GE(took, 20s);
    EXPECT_LT(took, 38s);

    auto replies = listings.get();
    ASSERT_LE(replies.size(), 2u);
    EXPECT_TRUE(replies.back().ok) << replies.back().body;
    // A failed one says why: its own request, or one sent before it, got no answer.
    if (replies.size() == 2) {
        const auto& why = replies.front().body;
        EXPECT_TRUE(why.ends_with("Request timed out") || why.ends_with("Connection lost")) << why;
    }
    EXPECT_GT(relay.connections(), connections);
    // The terminal's host connects again too, with the host key checked as ever.
    auto again = app.call("connect_ssh", {{"sessionId", "sess_nat2"}, {"hostId", id}});
    EXPECT_EQ(again.body, "\"Connected\"");
    ASSERT_TRUE(app.call("disconnect_ssh", {{"sessionId", "sess_nat2"}}).ok);
}

}  // namespace
}  // namespace pal::testing
