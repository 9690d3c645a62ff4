/*
 * Builds the JSON text of a metrics event by appending to a single string: the event wrapper adds
 * the session id, then has the metrics object written in place behind it. Separators are part of
 * the literals, so a new field must bring its own leading comma.
 */
#include "monitor/host_metrics.hpp"

#include <charconv>
#include <cmath>

#include "util/json.hpp"

namespace pal::monitor {
namespace {

void append_json_u64(std::string& out, std::uint64_t v) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    // to_chars writes no terminating NUL; r.ptr marks the end.
    out.append(buf, r.ptr);
}

}  // namespace

void append_json_float(std::string& out, float value) {
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, value);  // shortest form that reads back
    out.append(buf, r.ptr);
}

void append_host_metrics_json(std::string& out, const HostMetrics& m) {
    out += "{\"cpu_usage\":";
    append_json_float(out, m.cpu_usage);
    out += ",\"highest_cpu_core_usage\":";
    append_json_float(out, m.highest_cpu_core_usage);
    out += ",\"ram_used\":";
    append_json_u64(out, m.ram_used);
    out += ",\"ram_total\":";
    append_json_u64(out, m.ram_total);
    out += ",\"root_disk_usage\":";
    append_json_float(out, m.root_disk_usage);
    out += ",\"disk_details\":[";
    // Pairs become two-element arrays: ("/", 42.5) and ("/data", 7) give [["/",42.5],["/data",7]];
    // no disks give [].
    for (std::size_t i = 0; i < m.disk_details.size(); ++i) {
        if (i) out += ',';
        out += '[';
        append_json_string(out, m.disk_details[i].first);
        out += ',';
        append_json_float(out, m.disk_details[i].second);
        out += ']';
    }
    out += "],\"net_rx_mbps\":";
    append_json_float(out, m.net_rx_mbps);
    out += ",\"net_tx_mbps\":";
    append_json_float(out, m.net_tx_mbps);
    out += ",\"debug_raw\":";
    // The key stays present even when there is no value.
    if (m.debug_raw) append_json_string(out, *m.debug_raw);
    else out += "null";
    out += '}';
}

std::string metrics_event_json(std::string_view session_id, const HostMetrics& m) {
    std::string out = "{\"id\":";
    append_json_string(out, session_id);
    out += ",\"stats\":";
    append_host_metrics_json(out, m);
    out += '}';
    return out;
}

}  // namespace pal::monitor
