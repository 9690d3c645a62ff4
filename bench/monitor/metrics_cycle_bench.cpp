// Cost of one metrics cycle:
//  1. on the host: CPU time of the probe command itself (run locally under /bin/sh);
//  2. in the program: parse of a real probe output plus its JSON form;
//  3. end to end: the probe over SSH (the suite's sshd on 127.0.0.1), wall and our CPU time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/ssh_connection.hpp"
#include "monitor/host_metrics.hpp"
#include "monitor/metrics_loop.hpp"
#include "monitor/probe_parser.hpp"
#include "support/sshd_fixture.hpp"
#include "support/files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpu_ms(const rusage& u) {
    // Adds user and system time, with seconds scaled up and microseconds down to ms: 1 s and
    // 250,000 us give 1000 + 250 = 1250 ms.
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// RUSAGE_SELF covers all threads of this process and no child process. The value counts from
// process start, so callers subtract an earlier reading.
double self_cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return cpu_ms(u);
}

// Reads the pipe to its end and then calls pclose, which waits for the shell. That wait matters:
// RUSAGE_CHILDREN counts only children that have been waited for, so without it the probe's CPU
// time would be missing from the figure in main. Returns an empty string if popen fails.
std::string run_probe_locally() {
    std::string out;
    FILE* p = ::popen(std::string(pal::monitor::kMetricsProbeCommand).c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so such an argument, like zero or a negative
    // count, ends up as 50.
    int cycles = argc > 1 ? std::atoi(argv[1]) : 50;
    if (cycles <= 0) cycles = 50;

    // 1. The probe's CPU time on the host: children's rusage over the runs.
    rusage before{}, after{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    auto t0 = Clock::now();
    std::string sample;
    // Only the last run's output is kept; it is the input of the parse rounds below.
    for (int i = 0; i < cycles; ++i) sample = run_probe_locally();
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_CHILDREN, &after);
    std::printf("probe on the host:      %.3f ms CPU, %.3f ms wall per run (%zu bytes of output, %d runs)\n",
                (cpu_ms(after) - cpu_ms(before)) / cycles, wall / cycles, sample.size(), cycles);

    // 2. Parse and format in the program.
    constexpr int kParseRounds = 20000;
    pal::monitor::ProbeParser parser(Clock::now());
    std::size_t json_bytes = 0;
    double c0 = self_cpu_ms();
    t0 = Clock::now();
    for (int i = 0; i < kParseRounds; ++i) {
        auto m = parser.parse(sample, Clock::now());
        json_bytes += pal::monitor::metrics_event_json("sess_bench0001", m).size();
    }
    double per = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kParseRounds;
    std::printf("parse + JSON:           %.2f us per cycle (%.2f us CPU; %zu bytes of JSON)\n", per,
                (self_cpu_ms() - c0) * 1e3 / kParseRounds, json_bytes / kParseRounds);

    // 3. Over SSH.
    auto sshd = pal::testing::SshdServer::start();
    // Having no local server counts as a skip with exit code 0, while a failed connect or probe
    // further down ends with 1.
    if (!sshd) {
        std::printf("probe over SSH:         skipped (%s)\n", pal::testing::SshdServer::skip_reason().c_str());
        return 0;
    }
    pal::testing::TempDir dir;
    pal::config::HostConfig host;
    host.hostname = "127.0.0.1";
    host.port = sshd->port();
    host.username = sshd->user();
    host.key_path = sshd->user_key().string();
    auto conn = pal::connection::SshConnection::connect(host, dir.path() / "known_hosts");
    if (!conn) {
        std::printf("probe over SSH:         connect failed: %s\n", conn.error().text().c_str());
        return 1;
    }
    // At most 20, and at least 1 because cycles was forced above zero, so the means below have a
    // nonzero divisor.
    int ssh_cycles = cycles < 20 ? cycles : 20;
    double min_ms = 1e9, max_ms = 0, total_ms = 0;
    // Read after the connect, so the login's CPU time stays out of the per-cycle figure.
    c0 = self_cpu_ms();
    for (int i = 0; i < ssh_cycles; ++i) {
        auto s = Clock::now();
        auto out = (*conn)->exec(pal::monitor::kMetricsProbeCommand, std::chrono::seconds(15));
        if (!out) {
            std::printf("probe over SSH:         failed: %s\n", out.error().text().c_str());
            return 1;
        }
        auto m = parser.parse(*out, Clock::now());
        (void)pal::monitor::metrics_event_json("sess_bench0001", m);
        // Spans the exec, the parse and the JSON form, so it is the whole cycle.
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        min_ms = std::min(min_ms, ms);
        max_ms = std::max(max_ms, ms);
        total_ms += ms;
    }
    std::printf("probe over SSH:         %.1f ms wall per cycle (min %.1f, max %.1f), %.3f ms of our CPU (%d cycles)\n",
                total_ms / ssh_cycles, min_ms, max_ms, (self_cpu_ms() - c0) / ssh_cycles, ssh_cycles);
    return 0;
}
