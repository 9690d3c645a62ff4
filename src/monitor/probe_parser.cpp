/*
 * Cuts one probe's text into its /proc part and its df table, then routes each /proc line by how
 * it begins: cpu lines, the two memory lines, and the rest as possible network lines. Figures that
 * cannot be read are left out or stay zero; they do not fail the sample. CPU counters are compared
 * and replaced line by line, while network bytes are first summed over the kept interfaces and
 * compared once at the end. Samples must pass through one parser in time order, since each call
 * overwrites the counters the next one measures from.
 */
#include "monitor/probe_parser.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "util/text.hpp"

namespace pal::monitor {
namespace {

using Tokens = std::vector<std::string_view>;

// Lines end at a line feed; a final piece without one is a line too.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    // Text that ends in a line feed yields no extra empty line: "a\n" gives "a" alone, while
    // "a\n\nb" gives "a", "" and "b".
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

// Tokens that are no count are dropped, not held as zero, so the positions in the result are those
// of the readable counts.
std::vector<std::uint64_t> counts_of(const Tokens& tokens, std::size_t from) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = from; i < tokens.size(); ++i) {
        std::uint64_t v;
        if (read_count(tokens[i], v)) out.push_back(v);
    }
    return out;
}

// For "MemTotal: 16384 kB" the label fails to read and 16384 is returned; 0 when no token is a
// count.
std::uint64_t first_count(const Tokens& tokens) {
    for (auto t : tokens) {
        std::uint64_t v;
        if (read_count(t, v)) return v;
    }
    return 0;
}

std::uint64_t saturating_kib(std::uint64_t kib) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The test comes before the multiplication because an unsigned product would wrap to a small
    // number. 2048 KiB gives 2097152 bytes.
    return kib > max / 1024 ? max : kib * 1024;
}

// Busy share in percent of the counters' growth; the caller checks that total grew.
double busy_percent(const CpuSample& now, const CpuSample& prev) {
    // An active counter that fell counts as no growth, since the unsigned difference would wrap to
    // a huge value. From active 100, total 1000 to active 150, total 1200 the share is 50 / 200,
    // or 25 percent.
    std::uint64_t d_active = now.active >= prev.active ? now.active - prev.active : 0;
    return static_cast<double>(d_active) / static_cast<double>(now.total - prev.total) * 100.0;
}

// Prefixes cover numbered families such as docker0, but a bridge called br0 is kept because it
// lacks the dash.
bool skipped_interface(std::string_view name) {
    return name == "lo" || name.starts_with("veth") || name.starts_with("docker") || name.starts_with("br-");
}

}  // namespace

// Use `out` only after true: "12a" stores 12 before the leftover letter makes the result false.
bool read_count(std::string_view token, std::uint64_t& out) {
    if (token.starts_with('+')) token.remove_prefix(1);
    if (token.empty() || token.front() < '0' || token.front() > '9') return false;
    auto r = std::from_chars(token.data(), token.data() + token.size(), out);
    return r.ec == std::errc() && r.ptr == token.data() + token.size();
}

bool read_float(std::string_view token, float& out) {
    std::string_view body = token;
    bool negative = false;
    if (body.starts_with('+') || body.starts_with('-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // from_chars takes a minus itself, so without this check "+-5" would read as -5. It also
    // refuses a lone "-", which df prints as the capacity of a file system without blocks.
    if (body.empty() || body.front() == '+' || body.front() == '-') return false;
    // from_chars would also take "nan(...)", which is no decimal number.
    if (body.find('(') != std::string_view::npos) return false;
    const char* end = body.data() + body.size();
    float v = 0;
    auto r = std::from_chars(body.data(), end, v, std::chars_format::general);
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Too large reads as infinity, too small as zero.
        double d = 0;
        // The wider type tells the two cases apart: 1e39 fits a double and narrows to infinity,
        // 1e-50 narrows to zero.
        auto rd = std::from_chars(body.data(), end, d, std::chars_format::general);
        if (rd.ec == std::errc()) {
            v = static_cast<float>(d);
        } else {
            // Beyond even a double, the exponent's sign decides: 1e400 becomes infinity and 1e-400
            // zero.
            auto e = body.find_first_of("eE");
            bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
            v = tiny ? 0.0f : std::numeric_limits<float>::infinity();
        }
    } else if (r.ec != std::errc()) {
        return false;
    }
    out = negative ? -v : v;
    return true;
}

namespace {

// The probe prints the /proc files, then "---" and df's table (then maybe more).
struct ProbeParts {
    std::string_view proc;
    std::optional<std::string_view> df;
};

ProbeParts split_probe_output(std::string_view text) {
    static constexpr std::string_view kSeparator = "\n---\n";
    auto sep = text.find(kSeparator);
    // Without a separator the position is npos, so the whole text is the /proc part and df stays
    // unset.
    ProbeParts parts{text.substr(0, sep), std::nullopt};
    if (sep != std::string_view::npos) {
        auto df = text.substr(sep + kSeparator.size());
        // A second separator ends the table, so later output is not read as disks.
        parts.df = df.substr(0, df.find(kSeparator));
    }
    return parts;
}

// /proc/meminfo: true when the line was one of its two figures we use.
bool read_memory_line(std::string_view line, const Tokens& tokens, HostMetrics& m, std::uint64_t& available) {
    if (line.starts_with("MemTotal:")) {
        m.ram_total = saturating_kib(first_count(tokens));
        return true;
    }
    if (line.starts_with("MemAvailable:")) {
        available = saturating_kib(first_count(tokens));
        return true;
    }
    return false;
}

// /proc/net/dev: "name: rx_bytes ... (8 more) tx_bytes ...", summed over the interfaces kept.
void read_network_line(std::string_view line, std::uint64_t& rx_total, std::uint64_t& tx_total) {
    if (line.find(':') == std::string_view::npos) return;
    // Splitting at the colon, not at spaces, also handles a first counter printed right against
    // the name, as in "eth0:1234".
    auto pieces = split(line, ':');
    if (pieces.size() < 2) return;
    std::string_view name = trim_unicode(pieces[0]);
    if (skipped_interface(name)) return;
    auto counts = counts_of(split_unicode_whitespace(trim_unicode(pieces[1])), 0);
    // Index 8 is the ninth counter, tx_bytes. The remaining /proc/meminfo lines have a colon too
    // and reach this point, but they carry too few counts to be added.
    if (counts.size() >= 9) {
        rx_total += counts[0];
        tx_total += counts[8];
    }
}

// df -P: after the header, "filesystem blocks used available capacity% mount".
void read_disk_table(std::string_view table, HostMetrics& m) {
    bool header = true;
    for_each_line(table, [&](std::string_view line) {
        if (header) {
            header = false;
            return;
        }
        Tokens tokens = split_unicode_whitespace(line);
        if (tokens.size() < 6) return;
        std::string_view capacity = tokens[4];
        while (capacity.ends_with('%')) capacity.remove_suffix(1);
        float percent;
        // A row without a readable percentage is left out of the list entirely.
        if (!read_float(capacity, percent)) return;
        m.disk_details.emplace_back(std::string(tokens[5]), percent);
        if (tokens[5] == "/") m.root_disk_usage = percent;
    });
}

}  // namespace

// /proc/stat: the "cpu" line gives the whole host's share, the "cpuN" lines each
// core's, both against the previous sample.
void ProbeParser::read_cpu_line(std::string_view head, const std::vector<std::string_view>& tokens, HostMetrics& m,
                                double& highest_core) {
    if (tokens.size() < 5) return;
    auto counts = counts_of(tokens, 1);
    // Counted again after reading, because tokens that are no numbers have dropped out and the
    // four indexes below must exist.
    if (counts.size() < 4) return;
    CpuSample sample;
    // The counts are user, nice, system and idle; later columns are ignored. "cpu 10 0 5 85" gives
    // active 15 and total 100.
    sample.active = counts[0] + counts[1] + counts[2];
    sample.total = sample.active + counts[3];
    if (head == "cpu") {
        CpuSample prev{prev_cpu_active_, prev_cpu_total_};
        // The previous counters start at zero, so the first sample shows the average since the
        // host booted. If the total did not grow, the share stays 0, which also avoids a division
        // by zero.
        if (sample.total > prev.total) m.cpu_usage = static_cast<float>(busy_percent(sample, prev));
        prev_cpu_total_ = sample.total;
        prev_cpu_active_ = sample.active;
        return;
    }
    // The map's transparent comparison finds the view without building a string; one is made only
    // when a core is first seen.
    auto it = prev_core_samples_.find(head);
    CpuSample prev = it == prev_core_samples_.end() ? CpuSample{} : it->second;
    if (sample.total > prev.total) {
        double usage = busy_percent(sample, prev);
        if (usage > highest_core) highest_core = usage;
    }
    if (it == prev_core_samples_.end()) prev_core_samples_.emplace(std::string(head), sample);
    else it->second = sample;
}

// Megabits per second since the previous sample, once there is one.
void ProbeParser::update_network_rates(std::uint64_t rx_total, std::uint64_t tx_total, MetricsClock::time_point now,
                                       HostMetrics& m) {
    auto elapsed = now - last_sample_at_;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    // Whole seconds and the remainder are converted apart: 2.5 s becomes 2 + 500000000 / 1e9.
    float dt = static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
    // A previous rx total of 0 stands for no earlier sample and holds back both rates. Very short
    // gaps are skipped as well, since a tiny divisor would inflate the figure.
    if (dt > 0.1f && prev_rx_bytes_ != 0) {
        // Totals fall when an interface goes away or its counters restart; the rate then stays 0
        // instead of wrapping. Otherwise 250000 bytes in 2 s give 2000000 bits / 2000000, or 1
        // Mbps.
        if (rx_total >= prev_rx_bytes_)
            m.net_rx_mbps = static_cast<float>(rx_total - prev_rx_bytes_) * 8.0f / (dt * 1000000.0f);
        if (tx_total >= prev_tx_bytes_)
            m.net_tx_mbps = static_cast<float>(tx_total - prev_tx_bytes_) * 8.0f / (dt * 1000000.0f);
    }
    // Stored even when no rate was worked out, so the next call measures from this sample.
    prev_rx_bytes_ = rx_total;
    prev_tx_bytes_ = tx_total;
    last_sample_at_ = now;
}

HostMetrics ProbeParser::parse(std::string_view text, MetricsClock::time_point now) {
    HostMetrics m;
    std::uint64_t available = 0, rx_total = 0, tx_total = 0;
    double highest_core = 0;
    auto parts = split_probe_output(text);

    for_each_line(parts.proc, [&](std::string_view raw) {
        std::string_view line = trim_unicode(raw);
        if (line.empty()) return;
        Tokens tokens = split_unicode_whitespace(line);
        if (tokens.empty()) return;
        if (tokens.front().starts_with("cpu")) read_cpu_line(tokens.front(), tokens, m, highest_core);
        else if (!read_memory_line(line, tokens, m, available)) read_network_line(line, rx_total, tx_total);
    });

    // Must follow the line pass, which completes both sums.
    update_network_rates(rx_total, tx_total, now, m);
    // Reports 0 used when the total is unknown or the available figure exceeds it, where the
    // subtraction would wrap.
    m.ram_used = m.ram_total != 0 && available <= m.ram_total ? m.ram_total - available : 0;
    if (parts.df) read_disk_table(*parts.df, m);
    m.highest_cpu_core_usage = static_cast<float>(highest_core);
    return m;
}

}  // namespace pal::monitor
