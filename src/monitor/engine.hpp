#pragma once
// The metrics task of one SSH terminal: runs the probe on the terminal's connection
// about every 2 s and emits "ssh-metrics".
#include <memory>
#include <string>

#include "util/stoppable_task.hpp"

namespace pal {
struct AppState;
namespace connection { class SshConnection; }
}

namespace pal::monitor {

// Ends at its next wait once stopped (does not block for a probe in progress).
class MetricsTask : public StoppableTask {};

// Starts the task for `session_id` on `connection`. The caller keeps the handle and
// calls stop() when the terminal is disconnected.
std::shared_ptr<MetricsTask> start_metrics_task(AppState& state, std::string session_id,
                                                std::shared_ptr<connection::SshConnection> connection);

}  // namespace pal::monitor
