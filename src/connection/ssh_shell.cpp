#include "connection/ssh_shell.hpp"

namespace pal::connection {

void SshShell::resize(std::uint32_t rows, std::uint32_t cols) {
    // A closed queue (the shell task has ended) drops the size change.
    if (resize_->send(ShellResize{rows, cols})) channel_->poke();
}

void SshShell::shut_down() {
    channel_->close();
    if (metrics_) metrics_->stop();
}

}  // namespace pal::connection
