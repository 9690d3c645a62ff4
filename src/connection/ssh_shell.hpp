#pragma once
// One SSH terminal: the value of ssh_sessions. Holds the terminal's connection,
// its shell channel, the sending end of the resize queue (capacity 5) read by the
// shell channel task, and the terminal's metrics task.
#include <cstdint>
#include <memory>

#include "connection/ssh_channel.hpp"
#include "connection/ssh_connection.hpp"
#include "util/bounded_channel.hpp"
#include "util/stoppable_task.hpp"

namespace pal::connection {

struct ShellResize {
    std::uint32_t rows = 0;
    std::uint32_t cols = 0;
};

using ResizeQueue = BoundedChannel<ShellResize>;
constexpr std::size_t kResizeQueueCapacity = 5;

class SshShell {
public:
    SshShell(std::shared_ptr<SshConnection> connection, std::shared_ptr<SshChannel> channel,
             std::shared_ptr<ResizeQueue> resize)
        : connection_(std::move(connection)), channel_(std::move(channel)), resize_(std::move(resize)) {}

    const std::shared_ptr<SshConnection>& connection() const { return connection_; }
    const std::shared_ptr<SshChannel>& channel() const { return channel_; }
    std::uint32_t channel_id() const { return channel_->id(); }

    // Queues a size change for the shell task, waiting while all 5 places are taken;
    // dropped when the task has ended.
    void resize(std::uint32_t rows, std::uint32_t cols);

    // False once the shell channel task has ended (it closes the resize queue).
    bool shell_task_running() const { return !resize_->is_closed(); }

    void set_metrics(std::shared_ptr<StoppableTask> task) { metrics_ = std::move(task); }
    const std::shared_ptr<StoppableTask>& metrics() const { return metrics_; }

    // Disconnect: closes the shell channel and stops the metrics task.
    void shut_down();

private:
    std::shared_ptr<SshConnection> connection_;
    std::shared_ptr<SshChannel> channel_;
    std::shared_ptr<ResizeQueue> resize_;
    std::shared_ptr<StoppableTask> metrics_;
};

}  // namespace pal::connection
