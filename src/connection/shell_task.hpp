#pragma once
// The shell channel task of one terminal: streams the shell's output to the page as
// "ssh-data" and applies queued size changes, until the shell exits, the channel
// ends or an emit fails. A shell ended by the peer (exit, the server's close, the
// connection lost) runs `on_end` and then emits "ssh-ended"; a disconnect does not.
#include <functional>
#include <memory>
#include <string>

#include "connection/ssh_channel.hpp"
#include "connection/ssh_connection.hpp"
#include "connection/ssh_shell.hpp"

namespace pal {
class Host;
}

namespace pal::connection {

// Starts the task on its own thread; nobody waits for it.
void start_shell_channel_task(Host& host, std::string session_id, std::shared_ptr<SshChannel> channel,
                              std::shared_ptr<ResizeQueue> resize, std::shared_ptr<SshConnection> connection,
                              std::function<void()> on_end);

}  // namespace pal::connection
