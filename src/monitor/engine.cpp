// The metrics task: the loop of metrics_loop on its own thread, probing over the
// terminal's SSH connection and emitting through the window.
#include "monitor/engine.hpp"

#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "connection/manager.hpp"
#include "connection/ssh_connection.hpp"
#include "host_port/host.hpp"
#include "monitor/metrics_loop.hpp"
#include "util/log.hpp"

namespace pal::monitor {
namespace {

// A probe that hangs (df on a dead network mount) counts as a failed one.
constexpr std::chrono::milliseconds kProbeTimeout{15000};

// The connection pool as seen from the task's thread: cut off when the task is
// stopped or dropped, so a thread still finishing a probe never reaches a pool that
// has gone.
struct PoolLink {
    std::mutex m;
    connection::ConnectionPool* pool = nullptr;

    void cut() {
        std::lock_guard g(m);
        pool = nullptr;
    }
    bool with(const std::function<void(connection::ConnectionPool&)>& f) {
        std::lock_guard g(m);
        if (!pool) return false;
        f(*pool);
        return true;
    }
};

class MetricsThread final : public MetricsTask {
public:
    MetricsThread(std::shared_ptr<StoppableClock> clock, std::shared_ptr<PoolLink> link)
        : clock_(std::move(clock)), link_(std::move(link)) {}
    // Dropping the last handle ends the task too, so it never outlives its terminal.
    ~MetricsThread() override { stop(); }
    void stop() override {
        clock_->request_stop();
        link_->cut();
    }

private:
    std::shared_ptr<StoppableClock> clock_;
    std::shared_ptr<PoolLink> link_;
};

}  // namespace

std::shared_ptr<MetricsTask> start_metrics_task(Host* host, connection::ConnectionPool& pool, std::string session_id,
                                                std::shared_ptr<connection::SshConnection> connection) {
    auto clock = std::make_shared<StoppableClock>();
    auto link = std::make_shared<PoolLink>();
    link->pool = &pool;
    try {
        // Detached: stop() must not wait for a probe in flight; the thread owns what it uses.
        std::thread([clock, link, host, id = std::move(session_id), connection = std::move(connection)] {
            // The lease of the connection the last probe ran on: between probes it keeps
            // an extra connection they moved to, while the terminal's own one has no
            // session to spare.
            connection::PooledConnection held;
            const connection::PoolAccess access = [&](const std::function<void(connection::ConnectionPool&)>& f) {
                return link->with(f);
            };
            MetricsIo io{
                [&]() -> Result<std::string> {
                    if (!connection) return fail("No connection");
                    Result<std::string> out = fail(std::string());
                    auto used = connection::on_pooled_connection(
                        access, connection, connection::ChannelUse::Probe,
                        [&](const std::shared_ptr<connection::SshConnection>& c) {
                            auto why = connection::OpenRefusal::None;
                            out = c->exec(kMetricsProbeCommand, kProbeTimeout, &why);
                            return why;
                        });
                    if (!used) return fail(used.error());
                    held = std::move(*used);
                    return out;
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
    return std::make_shared<MetricsThread>(std::move(clock), std::move(link));
}

}  // namespace pal::monitor
