#pragma once
// One sample of a remote host's figures and its "ssh-metrics" JSON form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pal::monitor {

struct HostMetrics {
    float cpu_usage = 0;
    float highest_cpu_core_usage = 0;
    std::uint64_t ram_used = 0;
    std::uint64_t ram_total = 0;
    float root_disk_usage = 0;
    std::vector<std::pair<std::string, float>> disk_details;  // mount point, percent; df's order
    float net_rx_mbps = 0;
    float net_tx_mbps = 0;
    std::optional<std::string> debug_raw;  // never filled
};

// A 32-bit float in its shortest round-trip decimal form; NaN and infinities as null.
void append_json_float(std::string& out, float value);

// The HostMetrics object, keys in field order.
void append_host_metrics_json(std::string& out, const HostMetrics& m);

// The "ssh-metrics" payload: {"id": session_id, "stats": {...}}.
std::string metrics_event_json(std::string_view session_id, const HostMetrics& m);

}  // namespace pal::monitor
