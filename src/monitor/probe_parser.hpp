#pragma once
// Turns the probe's output (/proc/stat, /proc/meminfo, /proc/net/dev, "---", df -P)
// into a HostMetrics sample. CPU shares and network rates are differences against the
// previous sample, so the parser keeps the previous counters between calls.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/host_metrics.hpp"

namespace pal::monitor {

using MetricsClock = std::chrono::steady_clock;

struct CpuSample {
    std::uint64_t active = 0;  // user + nice + system
    std::uint64_t total = 0;   // active + idle
};

class ProbeParser {
public:
    explicit ProbeParser(MetricsClock::time_point created) : last_sample_at_(created) {}

    // `now` is the moment of this sample; network rates use the time since the last one.
    HostMetrics parse(std::string_view text, MetricsClock::time_point now);

private:
    void read_cpu_line(std::string_view head, const std::vector<std::string_view>& tokens, HostMetrics& m,
                       double& highest_core);
    void update_network_rates(std::uint64_t rx_total, std::uint64_t tx_total, MetricsClock::time_point now,
                              HostMetrics& m);

    std::map<std::string, CpuSample, std::less<>> prev_core_samples_;
    std::uint64_t prev_rx_bytes_ = 0;
    std::uint64_t prev_tx_bytes_ = 0;
    std::uint64_t prev_cpu_total_ = 0;
    std::uint64_t prev_cpu_active_ = 0;
    MetricsClock::time_point last_sample_at_;
};

// Token readers, exposed for the tests.
// An unsigned 64-bit decimal: optional "+", digits only, no overflow.
bool read_count(std::string_view token, std::uint64_t& out);
// A decimal float as df's capacity column may hold it (sign, fraction, exponent, inf, nan).
bool read_float(std::string_view token, float& out);

}  // namespace pal::monitor
