/*
 * Polls a host in passes, keeping one parser for the whole run so that each sample is measured
 * against the one before. A failed probe or blank output only delays the next pass; a failed emit
 * or a stop ends the loop.
 */
#include "monitor/metrics_loop.hpp"

#include "util/log.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::monitor {

bool StoppableClock::wait(std::chrono::milliseconds d) {
    std::unique_lock g(m_);
    // The condition is tested before sleeping and after each wake, so an earlier stop returns at
    // once and a spurious wake does not shorten the wait.
    cv_.wait_for(g, d, [&] { return stop_; });
    return !stop_;
}

bool StoppableClock::stop_requested() {
    std::lock_guard g(m_);
    return stop_;
}

void StoppableClock::request_stop() {
    {
        std::lock_guard g(m_);
        // Set under the mutex, or a waiter could test the old value and then sleep through the
        // notification.
        stop_ = true;
    }
    cv_.notify_all();
}

void run_metrics_loop(const std::string& session_id, const MetricsIo& io, LoopClock& clock) {
    ProbeParser parser(clock.now());
    while (!clock.stop_requested()) {
        Result<std::string> output = io.run_probe();
        // A stop that came during the probe wins over its result.
        if (clock.stop_requested()) return;
        if (!output) {
            log::warn(kLogTarget, "Metrics poll error: {}", output.error().text());
            // Both waits run after a failure, 5 s and then 2 s, so the next probe starts 7 s
            // later.
            if (!clock.wait(kWaitAfterFailure) || !clock.wait(kWaitAfterSample)) return;
            continue;
        }
        std::string text = utf8_lossy(*output);
        if (trim_unicode(text).empty()) {
            // The parser is not called for blank output, so its previous counters stay as they
            // were.
            if (!clock.wait(kWaitAfterSample)) return;
            continue;
        }
        HostMetrics sample = parser.parse(text, clock.now());
        VoidResult sent = io.emit(metrics_event_json(session_id, sample));
        if (!sent) {
            log::warn(kLogTarget, "Metrics emission failed (window closed?): {}", sent.error().text());
            return;
        }
        if (!clock.wait(kWaitAfterSample)) return;
    }
}

}  // namespace pal::monitor
