/*
 * Feeds text in the form of /proc and df output to ProbeParser and checks the figures it returns.
 * CPU and network figures come from differences between successive parses, so the table cases run
 * several samples through one parser with a made-up time for each. Memory and disk figures come
 * from the current text alone, and their tests reuse a parser to show that nothing old is carried
 * over. The number readers are tested directly at the end.
 */
#include "monitor/probe_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace pal::monitor {
namespace {

using namespace std::chrono_literals;

// An arbitrary fixed start. Rates depend on the distance between times, so no real clock is read.
const MetricsClock::time_point t0{std::chrono::hours(1000)};

// The received bytes are the first number after the colon and the sent bytes the ninth, as in the
// two column groups of kNetHeader.
std::string net_line(const std::string& name, std::uint64_t rx, std::uint64_t tx) {
    return "  " + name + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 20 0 0 0 0 0 0\n";
}

const std::string kNetHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n";

struct Sample {
    std::string text;
    std::chrono::milliseconds after_previous;  // since the previous parse (or creation)
};

// A figure that a case leaves out is expected to be 0.
struct Expect {
    float cpu = 0, core = 0, rx = 0, tx = 0;
};

struct ParserCase {
    const char* name;
    std::vector<Sample> samples;
    Expect last;  // figures of the last sample
};

class ParserTable : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserTable, LastSampleFigures) {
    const auto& c = GetParam();
    // One parser serves the whole case, because the counters it keeps from one sample are the base
    // for the next.
    ProbeParser parser(t0);
    auto now = t0;
    HostMetrics m;
    for (const auto& s : c.samples) {
        now += s.after_previous;
        // Earlier results are overwritten; those samples matter for the state they leave in the
        // parser.
        m = parser.parse(s.text, now);
    }
    EXPECT_FLOAT_EQ(m.cpu_usage, c.last.cpu);
    EXPECT_FLOAT_EQ(m.highest_cpu_core_usage, c.last.core);
    EXPECT_FLOAT_EQ(m.net_rx_mbps, c.last.rx);
    EXPECT_FLOAT_EQ(m.net_tx_mbps, c.last.tx);
}

// In the half-busy case, active goes from 200 to 300 and total from 1000 to 1200, giving 100 / 200
// = 50%. The first case ignores the fifth counter: 200 / 1000 is 20%, while counting it would give
// 19.9%. Where the total falls to 900 and then reaches 1100, the result is 100 / 200 = 50%;
// keeping the old base of 1000 would give 100%. For rates, 1,000,000 bytes in 2 s are 8,000,000
// bits / 2 s = 4 Mbit/s. A gap of exactly 100 ms still gives no rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParserTable,
    ::testing::Values(
        ParserCase{"first_sample_is_average_since_boot", {{"cpu 100 0 100 800 5 0 0 0 0 0\n", 2s}}, {20, 0, 0, 0}},
        ParserCase{"half_busy_between_samples",
                   {{"cpu 100 0 100 800\n", 2s}, {"cpu 150 0 150 900\n", 2s}},
                   {50, 0, 0, 0}},
        // Total went down: no figure, but the new counters are the base of the next one.
        ParserCase{"total_not_growing_still_moves_base",
                   {{"cpu 100 0 100 800\n", 2s}, {"cpu 100 0 100 700\n", 2s}, {"cpu 150 0 150 800\n", 2s}},
                   {50, 0, 0, 0}},
        ParserCase{"total_not_growing_gives_zero",
                   {{"cpu 100 0 100 800\n", 2s}, {"cpu 120 0 100 780\n", 2s}},
                   {0, 0, 0, 0}},
        ParserCase{"core_active_down_counts_as_idle_busiest_core_wins",
                   {{"cpu0 100 0 100 800\ncpu1 100 0 100 800\n", 2s},
                    {"cpu0 50 0 50 1000\ncpu1 150 0 150 900\n", 2s}},
                   {0, 50, 0, 0}},
        ParserCase{"short_cpu_lines_change_nothing",
                   {{"cpu 100 0 100\ncpu x 1 2 y\ncpu0 1 2 3\n", 2s}},
                   {0, 0, 0, 0}},
        ParserCase{"rx_rate_one_megabyte_in_two_seconds",
                   {{kNetHeader + net_line("eth0", 1000, 5000), 2s},
                    {kNetHeader + net_line("eth0", 1001000, 5000), 2s}},
                   {0, 0, 4, 0}},
        ParserCase{"skipped_interfaces_add_nothing",
                   {{kNetHeader + net_line("eth0", 1000, 2000) + net_line("lo", 7, 7), 2s},
                    {kNetHeader + net_line("eth0", 1001000, 502000) + net_line("lo", 9000000, 9000000) +
                         net_line("veth1", 9000000, 1) + net_line("docker0", 5, 9000000) +
                         net_line("br-x", 9000000, 9000000),
                     2s}},
                   {0, 0, 4, 2}},
        ParserCase{"no_rates_while_previous_rx_is_zero",
                   {{kNetHeader + net_line("eth0", 0, 1000), 2s}, {kNetHeader + net_line("eth0", 0, 9000000), 2s}},
                   {0, 0, 0, 0}},
        ParserCase{"counter_going_down_gives_zero_for_that_direction",
                   {{kNetHeader + net_line("eth0", 5000000, 1000), 2s},
                    {kNetHeader + net_line("eth0", 1000, 1001000), 2s}},
                   {0, 0, 0, 4}},
        ParserCase{"no_rate_within_a_tenth_of_a_second",
                   {{kNetHeader + net_line("eth0", 1000, 1000), 2s},
                    {kNetHeader + net_line("eth0", 1001000, 1000), 100ms}},
                   {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbeParser, Memory) {
    ProbeParser parser(t0);
    auto m = parser.parse("MemTotal:       16 kB\nMemFree: 1 kB\nMemAvailable:    4 kB\n", t0 + 2s);
    EXPECT_EQ(m.ram_total, 16384u);
    // Used is total minus available: (16 - 4) * 1024 = 12288. MemFree plays no part.
    EXPECT_EQ(m.ram_used, 12288u);
    m = parser.parse("MemTotal:       16 kB\n", t0 + 4s);
    // Without a MemAvailable line, available counts as 0; the 4 kB of the previous parse is not
    // reused.
    EXPECT_EQ(m.ram_used, 16384u);
    m = parser.parse("MemTotal: 4 kB\nMemAvailable: 8 kB\n", t0 + 6s);
    // Available exceeds total here. The result stops at 0, where a plain unsigned subtraction
    // would wrap to a huge number.
    EXPECT_EQ(m.ram_used, 0u);
}

TEST(ProbeParser, DiskPart) {
    const std::string df =
        "Filesystem     1024-blocks    Used Available Capacity Mounted on\n"
        "/dev/sda1        100000   45000     55000      45% /\n"
        "proc                  0       0         0        - /proc\n"
        "tmpfs              1000      10       990       1%% /dev/shm\n"
        "short line\n"
        "/dev/sdb1          1000     100       900      10% /srv/my data\n"
        "odd                 1       1         1      nan% /odd\n";
    ProbeParser parser(t0);
    auto m = parser.parse("MemTotal: 16 kB\n\n---\n" + df, t0 + 2s);
    EXPECT_FLOAT_EQ(m.root_disk_usage, 45);
    // Of the seven lines, the header, the proc row with "-" for its capacity and the short line
    // are dropped. A capacity of "nan%" does parse, so that row stays.
    ASSERT_EQ(m.disk_details.size(), 4u);
    EXPECT_EQ(m.disk_details[0].first, "/");
    EXPECT_FLOAT_EQ(m.disk_details[0].second, 45);
    EXPECT_EQ(m.disk_details[1].first, "/dev/shm");
    EXPECT_EQ(m.disk_details[2].first, "/srv/my");  // a mount point with a space keeps its first word
    EXPECT_TRUE(std::isnan(m.disk_details[3].second));
    // The part before the separator is still read for memory.
    EXPECT_EQ(m.ram_total, 16384u);
    EXPECT_FALSE(m.debug_raw);

    auto without_separator = parser.parse("MemTotal: 16 kB\n" + df, t0 + 4s);
    EXPECT_TRUE(without_separator.disk_details.empty());
    // The 45 of the previous parse is gone: root usage starts from 0 in each parse.
    EXPECT_EQ(without_separator.root_disk_usage, 0);
}

TEST(ProbeParser, TokenReaders) {
    std::uint64_t n = 0;
    EXPECT_TRUE(read_count("+42", n));
    EXPECT_EQ(n, 42u);
    EXPECT_TRUE(read_count("18446744073709551615", n));
    // The whole token must be digits after at most one plus. The limit is 2^64 - 1, and one more
    // is refused, not wrapped or capped.
    for (auto bad : {"", "+", "-1", "++1", "1k", "18446744073709551616", " 1"}) EXPECT_FALSE(read_count(bad, n)) << bad;

    float f = 0;
    EXPECT_TRUE(read_float("+4.5e1", f));
    EXPECT_FLOAT_EQ(f, 45);
    EXPECT_TRUE(read_float(".5", f));
    EXPECT_TRUE(read_float("-inf", f));
    EXPECT_TRUE(std::isinf(f) && f < 0);
    EXPECT_TRUE(read_float("Infinity", f));
    // Beyond the float range, yet accepted as infinity, unlike a count that is too large.
    EXPECT_TRUE(read_float("1e60", f));
    EXPECT_TRUE(std::isinf(f));
    EXPECT_TRUE(read_float("NaN", f));
    EXPECT_TRUE(std::isnan(f));
    // Hex, a NaN with a payload, a decimal comma and a trailing percent sign are refused, so a
    // number followed by other text does not pass.
    for (auto bad : {"", "-", "+-1", "0x10", "nan(1)", "1,5", "4.5%"}) EXPECT_FALSE(read_float(bad, f)) << bad;
}

}  // namespace
}  // namespace pal::monitor
