/*
 * Fixes the exact text of the metrics event. Single floats go through append_json_float and whole
 * events through metrics_event_json, and both results are compared character by character with
 * literals, so key order, spacing and number form all count.
 */
#include "monitor/host_metrics.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "util/json.hpp"

namespace pal::monitor {
namespace {

TEST(MetricsJson, FloatsInShortestRoundTripForm) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0"},
        {50.0f, "50"},
        {0.1f, "0.1"},
        {1.0f / 3.0f, "0.33333334"},
        {12.345f, "12.345"},
        {1e-7f, "1e-07"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_float(out, c.value);
        EXPECT_EQ(out, c.text);
        // Parsing gives a double, and narrowing it must return the same float, so 0.33333334 has
        // enough digits for one third. The null rows are left out because they hold no number.
        if (out != "null") EXPECT_EQ(static_cast<float>(Json::parse(out).get<double>()), c.value) << out;
    }
}

TEST(MetricsJson, EventKeysInOrder) {
    HostMetrics m;
    m.cpu_usage = 12.5f;
    m.highest_cpu_core_usage = 0.1f;
    m.ram_used = 12288;
    // The largest 64-bit count. A detour through double would round it up to 18446744073709551616.
    m.ram_total = 18446744073709551615u;
    m.root_disk_usage = 45;
    m.disk_details = {{"/", 45}, {"/odd \"x\"", std::numeric_limits<float>::quiet_NaN()}};
    m.net_rx_mbps = 4;
    EXPECT_EQ(metrics_event_json("sess_abc123xyz", m),
              R"({"id":"sess_abc123xyz","stats":{"cpu_usage":12.5,"highest_cpu_core_usage":0.1,)"
              R"("ram_used":12288,"ram_total":18446744073709551615,"root_disk_usage":45,)"
              R"("disk_details":[["/",45],["/odd \"x\"",null]],"net_rx_mbps":4,"net_tx_mbps":0,)"
              R"("debug_raw":null}})");

    // An empty disk list stays as [], and no key is dropped for being zero.
    EXPECT_EQ(metrics_event_json("s", HostMetrics{}),
              R"({"id":"s","stats":{"cpu_usage":0,"highest_cpu_core_usage":0,"ram_used":0,"ram_total":0,)"
              R"("root_disk_usage":0,"disk_details":[],"net_rx_mbps":0,"net_tx_mbps":0,"debug_raw":null}})");
}

}  // namespace
}  // namespace pal::monitor
