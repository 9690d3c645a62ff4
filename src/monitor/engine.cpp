// The metrics task: the loop of metrics_loop on its own thread, probing over the
// terminal's SSH connection and emitting through the window.
#include "monitor/engine.hpp"

#include <system_error>
#include <thread>

#include "connection/ssh_connection.hpp"
#include "host_port/host.hpp"
#include "monitor/metrics_loop.hpp"
#include "util/log.hpp"

namespace pal::monitor {
namespace {

// A probe that hangs (df on a dead network mount) counts as a failed one.
constexpr std::chrono::milliseconds kProbeTimeout{15000};

class MetricsThread final : public MetricsTask {
public:
    explicit MetricsThread(std::shared_ptr<StoppableClock> clock) : clock_(std::move(clock)) {}
    // Dropping the last handle ends the task too, so it never outlives its terminal.
    ~MetricsThread() override { clock_->request_stop(); }
    void stop() override { clock_->request_stop(); }

private:
    std::shared_ptr<StoppableClock> clock_;
};

}  // namespace

std::shared_ptr<MetricsTask> start_metrics_task(Host* host, std::string session_id,
                                                std::shared_ptr<connection::SshConnection> connection) {
    auto clock = std::make_shared<StoppableClock>();
    try {
        // Detached: stop() must not wait for a probe in flight; the thread owns what it uses.
        std::thread([clock, host, id = std::move(session_id), connection = std::move(connection)] {
            MetricsIo io{
                [&]() -> Result<std::string> {
                    if (!connection) return fail("No connection");
                    return connection->exec(kMetricsProbeCommand, kProbeTimeout);
                },
                [&](std::string payload) -> VoidResult {
                    if (!host) return fail("No window");
                    return host->emit_json("ssh-metrics", std::move(payload));
                },
            };
            run_metrics_loop(id, io, *clock);
        }).detach();
    } catch (const std::system_error& e) {
        log::warn(kLogTarget, "Failed to start the metrics task: {}", e.what());
    }
    return std::make_shared<MetricsThread>(std::move(clock));
}

}  // namespace pal::monitor
