// Placeholder until the metrics engine lands.
#include "monitor/engine.hpp"

namespace pal::monitor {
namespace {
struct NoTask : MetricsTask {
    void stop() override {}
};
}  // namespace

std::shared_ptr<MetricsTask> start_metrics_task(AppState&, std::string, std::shared_ptr<connection::SshConnection>) {
    return std::make_shared<NoTask>();
}

}  // namespace pal::monitor
