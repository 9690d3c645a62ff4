#pragma once
// The metrics task of one SSH terminal: runs the probe on the terminal's connection
// about every 2 s and emits "ssh-metrics".
#include <memory>
#include <string>

#include "connection/pool_key.hpp"
#include "util/stoppable_task.hpp"

namespace pal {
class Host;
namespace connection { class SshConnection; }
}

namespace pal::monitor {

// Ends at its next wait once stopped (does not block for a probe in progress).
class MetricsTask : public StoppableTask {};

// Starts the task for `session_id` on `connection`, emitting through `host`; a probe
// may move to another connection of `pool` while the terminal's own has no session to
// spare. The caller keeps the handle and calls stop() when the terminal is
// disconnected; `pool` must outlive the handle.
std::shared_ptr<MetricsTask> start_metrics_task(Host* host, connection::ConnectionPool& pool, std::string session_id,
                                                std::shared_ptr<connection::SshConnection> connection);

}  // namespace pal::monitor
