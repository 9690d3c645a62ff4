// The metrics task over a real SSH connection to the suite's OpenSSH server on 127.0.0.1,
// which runs on this machine, so its figures are this machine's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "connection/ssh_connection.hpp"
#include "monitor/engine.hpp"
#include "support/recording_host.hpp"
#include "support/sshd_fixture.hpp"
#include "support/files.hpp"

namespace pal {
namespace {

using namespace std::chrono_literals;

std::uint64_t local_mem_total_bytes() {
    std::ifstream f("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kib = 0;
    while (f >> key >> kib >> unit)
        if (key == "MemTotal:") return kib * 1024;
    return 0;
}

void expect_percent(const Json& v, const char* what) {
    ASSERT_TRUE(v.is_number()) << what << " " << v.dump();
    EXPECT_GE(v.get<double>(), 0.0) << what;
    EXPECT_LE(v.get<double>(), 100.0) << what;
}

TEST(MetricsLiveProbe, FiguresOfThisMachineOverSsh) {
    auto* sshd = testing::SshdServer::shared();
    if (!sshd) GTEST_SKIP() << testing::SshdServer::skip_reason();
    testing::TempDir dir;
    config::HostConfig host;
    host.hostname = "127.0.0.1";
    host.port = sshd->port();
    host.username = sshd->user();
    host.key_path = sshd->user_key().string();
    auto conn = connection::SshConnection::connect(host, dir.path() / "known_hosts");
    ASSERT_TRUE(conn) << conn.error().text();

    // Never freed: the task's thread may still be finishing a probe when the test ends.
    // Held by a static so that the leak check sees it as held.
    static auto* events = new testing::RecordingHost();
    connection::ConnectionPool pool;
    auto task = monitor::start_metrics_task(events, pool, "sess_live00001", *conn);

    auto count_is = [](std::size_t n) { return [n](const auto& ev) { return ev.size() >= n; }; };
    // The probe runs in a login shell, which can take seconds to start on a busy machine.
    ASSERT_TRUE(events->wait_for("ssh-metrics", count_is(1), 20s)) << "no ssh-metrics within 20 s";
    // Generous: the second sample also waits for sshd to start a session on a busy machine.
    ASSERT_TRUE(events->wait_for("ssh-metrics", count_is(2), 20s)) << "no second sample";

    auto mem_total = local_mem_total_bytes();
    for (const auto& e : events->events("ssh-metrics")) {
        auto p = e.payload();
        EXPECT_EQ(p["id"], "sess_live00001");
        const auto& s = p["stats"];
        EXPECT_EQ(s["ram_total"].get<std::uint64_t>(), mem_total);
        EXPECT_GT(s["ram_used"].get<std::uint64_t>(), 0u);
        EXPECT_LE(s["ram_used"].get<std::uint64_t>(), mem_total);
        expect_percent(s["cpu_usage"], "cpu_usage");
        expect_percent(s["highest_cpu_core_usage"], "highest_cpu_core_usage");
        expect_percent(s["root_disk_usage"], "root_disk_usage");
        ASSERT_FALSE(s["disk_details"].empty());
        for (const auto& d : s["disk_details"]) expect_percent(d[1], d[0].get<std::string>().c_str());
        EXPECT_GE(s["net_rx_mbps"].get<double>(), 0.0);
        EXPECT_GE(s["net_tx_mbps"].get<double>(), 0.0);
        EXPECT_TRUE(s["debug_raw"].is_null());
    }

    // After stop no further sample arrives.
    task->stop();
    auto seen = events->events("ssh-metrics").size();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(events->events("ssh-metrics").size(), seen);
}

}  // namespace
}  // namespace pal
