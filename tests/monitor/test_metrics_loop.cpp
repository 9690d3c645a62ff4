/*
 * Drives run_metrics_loop with scripted probe results and a clock that moves by the loop's own
 * waits, so whole schedules run without sleeping. The loop pulls text from the probe callback,
 * parses it and hands JSON to the emit callback, while the clock records the waits and carries the
 * stop flag. The tests then compare waits, payloads and logged warnings. The last test uses the
 * real StoppableClock and a second thread instead.
 */
#include "monitor/metrics_loop.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace pal::monitor {
namespace {

using namespace std::chrono_literals;

// Time moves only by the loop's own waits.
class FakeClock : public LoopClock {
public:
    MetricsClock::time_point now() override { return now_; }
    // Time advances even when stop is set; the false result is what tells the loop to end.
    bool wait(std::chrono::milliseconds d) override {
        waits.push_back(d);
        now_ += d;
        return !stop;
    }
    bool stop_requested() override { return stop; }

    bool stop = false;
    std::vector<std::chrono::milliseconds> waits;

private:
    MetricsClock::time_point now_{std::chrono::hours(5)};
};

struct Warnings {
    Warnings() {
        log::set_filter("warn");
        log::set_observer([this](log::Level level, std::string_view target, std::string_view msg) {
            if (level == log::Level::Warn && target == "palisandrix::monitor::engine") texts.emplace_back(msg);
        });
    }
    // The observer holds a pointer to this object, so it must be removed before texts is
    // destroyed.
    ~Warnings() { log::set_observer({}); }
    std::vector<std::string> texts;
};

// CPU counters are the same on every call: 200 busy of 1000, so a first sample reads 20%. Just the
// received bytes vary.
std::string probe_output(std::uint64_t rx) {
    return "cpu 100 0 100 800\nMemTotal: 16 kB\n  eth0: " + std::to_string(rx) +
           " 1 0 0 0 0 0 0 500 1 0 0 0 0 0 0\n---\nFilesystem 1024-blocks Used Available Capacity Mounted on\n"
           "/dev/sda1 100 45 55 45% /\n";
}

struct Script {
    std::deque<Result<std::string>> probes;
    std::deque<VoidResult> emit_results;
    std::vector<std::string> emitted;
    int probe_calls = 0;
};

// The callbacks keep references to the script and the clock, so both must outlive the returned
// object.
MetricsIo io_for(Script& s, FakeClock& clock) {
    return MetricsIo{
        [&]() -> Result<std::string> {
            ++s.probe_calls;
            if (s.probes.empty()) {
                // The probe still returns text after setting stop, so the loop has to look at the
                // flag again before it emits.
                clock.stop = true;  // the terminal was disconnected during this probe
                return std::string("cpu 1 1 1 1\n");
            }
            auto r = s.probes.front();
            s.probes.pop_front();
            return r;
        },
        [&](std::string payload) -> VoidResult {
            s.emitted.push_back(std::move(payload));
            // With no scripted result left, an emit succeeds.
            if (s.emit_results.empty()) return {};
            auto r = s.emit_results.front();
            s.emit_results.pop_front();
            return r;
        },
    };
}

TEST(MetricsLoop, WaitsAndWarningsPerOutcome) {
    Warnings warnings;
    FakeClock clock;
    Script s;
    s.probes = {probe_output(1000), fail("Channel open failed"), std::string(" \n\t\r\n"), probe_output(1001000)};
    run_metrics_loop("sess_1", io_for(s, clock), clock);

    // success, failure (5 s then 2 s), empty output, success; the stop during the last probe emits nothing
    EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{2s, 5s, 2s, 2s, 2s}));
    // Blank output is skipped without a warning, so the failed probe accounts for the single
    // entry.
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{"Metrics poll error: Channel open failed"}));
    ASSERT_EQ(s.emitted.size(), 2u);
    auto first = Json::parse(s.emitted[0]);
    EXPECT_EQ(first["id"], "sess_1");
    EXPECT_EQ(first["stats"]["cpu_usage"], 20);
    EXPECT_EQ(first["stats"]["net_rx_mbps"], 0);
    // 1,000,000 bytes more over the 11 s that the waits took
    auto second = Json::parse(s.emitted[1]);
    EXPECT_NEAR(second["stats"]["net_rx_mbps"].get<double>(), 8.0 / 11.0, 1e-6);
    // Both outputs carry equal CPU counters, so the total did not grow and the figure is 0, not
    // the 20% since boot.
    EXPECT_EQ(second["stats"]["cpu_usage"], 0);
    EXPECT_EQ(second["stats"]["root_disk_usage"], 45);
}

TEST(MetricsLoop, FailedEmitEndsTheTask) {
    Warnings warnings;
    FakeClock clock;
    Script s;
    s.probes = {probe_output(1), probe_output(2), probe_output(3)};
    s.emit_results = {VoidResult{}, fail("window gone")};
    run_metrics_loop("sess_2", io_for(s, clock), clock);
    // The third probe stays unused: the second emit fails, and the loop returns without another
    // wait or probe.
    EXPECT_EQ(s.probe_calls, 2);
    EXPECT_EQ(s.emitted.size(), 2u);
    EXPECT_EQ(clock.waits, (std::vector<std::chrono::milliseconds>{2s}));
    EXPECT_EQ(warnings.texts, (std::vector<std::string>{"Metrics emission failed (window closed?): window gone"}));
}

TEST(MetricsLoop, StopCutsARealWaitShort) {
    StoppableClock clock;
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        clock.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clock.wait(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The checks above are EXPECTs, so a failed one still gets here. Destroying a thread that was
    // not joined would end the whole program.
    stopper.join();
    EXPECT_FALSE(clock.wait(10s));  // stays stopped
}

}  // namespace
}  // namespace pal::monitor
