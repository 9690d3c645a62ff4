#pragma once
// One authenticated SSH connection made for one host record, shared by every
// terminal, metrics task and SFTP client of that host. There is no close: the
// connection ends when its last holder (and the last of its channels) lets go,
// or when the peer stops answering.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "config/models.hpp"
#include "connection/ssh_channel.hpp"
#include "connection/ssh_client.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace pal::connection {

// The known-hosts file inside the data folder.
std::filesystem::path known_hosts_path(const std::filesystem::path& data_dir);

class SshConnection {
public:
    // Connects (name resolution, TCP and handshake within 5 s), checks the host key
    // against `known_hosts_file` (trust on first use), then authenticates by the
    // record's key file or password. Prints the progress lines to standard output.
    static Result<std::shared_ptr<SshConnection>> connect(const config::HostConfig& host,
                                                          const std::filesystem::path& known_hosts_file);

    SshConnection(std::shared_ptr<SshClient> client, Uuid host_id)
        : client_(std::move(client)), host_id_(host_id) {}

    const Uuid& host_id() const { return host_id_; }
    // False once the session has ended (peer closed, network lost, inactivity).
    bool is_alive() const;

    // A new session channel, confirmed by the server. Error: the client's text;
    // `refusal`, when given, says why the server refused it.
    Result<std::shared_ptr<SshChannel>> open_channel(std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                                     OpenRefusal* refusal = nullptr);
    // Session channel with pty "xterm-256color" 80x24 (the size in the pty request), shell.
    // `refusal` as for open_channel.
    Result<std::shared_ptr<SshChannel>> open_shell(OpenRefusal* refusal = nullptr);
    // Session channel running the subsystem `name` (e.g. "sftp") as a byte stream.
    Result<std::shared_ptr<SshChannel>> open_subsystem(std::string_view name);

    // Runs `command` and collects its standard output (standard error is skipped).
    // Reading goes on after the exit status until end of file or close (briefly
    // bounded), so trailing output is kept. The timeout covers opening, the request
    // and the output; zero means none. `refusal` as for open_channel.
    Result<std::string> exec(std::string_view command, std::chrono::milliseconds timeout,
                             OpenRefusal* refusal = nullptr);

    const std::shared_ptr<SshClient>& client() const { return client_; }

private:
    std::shared_ptr<SshClient> client_;
    Uuid host_id_;
};

// Collects an exec channel's standard output: shared by exec and exec_ssh_silent.
Result<std::string> collect_exec_output(SshChannel& channel, std::chrono::milliseconds timeout);

}  // namespace pal::connection
