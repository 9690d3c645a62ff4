#pragma once
// The metrics task's loop, apart from SSH and threads: probe, parse, emit, wait.
// The probe, the emit and the clock are handed in, so tests drive it without a host.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "monitor/probe_parser.hpp"
#include "util/error.hpp"

namespace pal::monitor {

inline constexpr std::string_view kMetricsProbeCommand =
    "export LC_ALL=C; cat /proc/stat /proc/meminfo /proc/net/dev; echo '---'; df -P";

inline constexpr std::chrono::milliseconds kWaitAfterSample{2000};
inline constexpr std::chrono::milliseconds kWaitAfterFailure{5000};  // then kWaitAfterSample as well

inline constexpr std::string_view kLogTarget = "palisandrix::monitor::engine";

// The loop's time: the current instant and waits that a stop cuts short.
class LoopClock {
public:
    virtual ~LoopClock() = default;
    virtual MetricsClock::time_point now() = 0;
    // Waits for `d`; false when the task is to stop (asked before or during the wait).
    virtual bool wait(std::chrono::milliseconds d) = 0;
    virtual bool stop_requested() = 0;
};

// Real time; request_stop() wakes a wait at once.
class StoppableClock final : public LoopClock {
public:
    MetricsClock::time_point now() override { return MetricsClock::now(); }
    bool wait(std::chrono::milliseconds d) override;
    bool stop_requested() override;
    void request_stop();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};

struct MetricsIo {
    // Runs the probe command on the host; its output bytes or the failure.
    std::function<Result<std::string>()> run_probe;
    // Sends one "ssh-metrics" payload to the page.
    std::function<VoidResult(std::string payload_json)> emit;
};

// Runs passes until a stop is requested or an emit fails.
void run_metrics_loop(const std::string& session_id, const MetricsIo& io, LoopClock& clock);

}  // namespace pal::monitor
