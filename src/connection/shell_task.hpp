#pragma once
// The shell channel task of one terminal: streams the shell's output to the page as
// "ssh-data" and applies queued size changes, until the shell exits, the channel
// ends or an emit fails.
#include <memory>
#include <string>

#include "connection/ssh_channel.hpp"
#include "connection/ssh_shell.hpp"

namespace pal {
class Host;
}

namespace pal::connection {

// Starts the task on its own thread; nobody waits for it.
void start_shell_channel_task(Host& host, std::string session_id, std::shared_ptr<SshChannel> channel,
                              std::shared_ptr<ResizeQueue> resize);

}  // namespace pal::connection
