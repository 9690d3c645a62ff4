// The remote metrics probe's output, parsed twice in a row (rates come from the
// difference to the previous sample); the event built from it is always valid JSON.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "monitor/host_metrics.hpp"
#include "monitor/probe_parser.hpp"
#include "util/json.hpp"

using namespace pal;
using namespace pal::monitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto start = MetricsClock::time_point{} + std::chrono::hours(1);
    ProbeParser parser(start);
    // The input split in two at its first NUL: two samples, one second apart.
    auto cut = text.find('\0');
    std::string_view first = text.substr(0, cut);
    std::string_view second = cut == std::string_view::npos ? text : text.substr(cut + 1);
    (void)parser.parse(first, start + std::chrono::seconds(1));
    HostMetrics m = parser.parse(second, start + std::chrono::seconds(2));
    auto event = read_json_input(metrics_event_json("sess_fuzz", m));
    fuzz::check(!event.error, "a metrics event that is not JSON");
    return 0;
}
