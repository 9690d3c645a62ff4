/*
 * Turns a host's configuration into a logged-in connection and opens shells, subsystems and single
 * commands on it. connect() waits for the handshake, then for the login, before it hands out a
 * connection; each later open or exec() takes a new channel from the same client. When a request
 * on a fresh channel fails, its only handle is dropped, which closes it. Channels hold the client
 * too, so the session can outlive the SshConnection.
 */
#include "connection/ssh_connection.hpp"

#include <cstdio>

#include "connection/ssh_client.hpp"

namespace pal::connection {

namespace {

constexpr auto kConnectDeadline = std::chrono::seconds(5);
// After the exit status, trailing output may still be on its way.
constexpr auto kTrailingOutputBound = std::chrono::seconds(2);

void progress(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

std::filesystem::path known_hosts_path(const std::filesystem::path& data_dir) { return data_dir / "known_hosts"; }

Result<std::shared_ptr<SshConnection>> SshConnection::connect(const config::HostConfig& host,
                                                              const std::filesystem::path& known_hosts_file) {
    const auto deadline = std::chrono::steady_clock::now() + kConnectDeadline;
    progress("[SSH] Connecting to " + host.hostname + ":" + std::to_string(host.port));

    LoginRequest request;
    request.hostname = host.hostname;
    request.port = host.port;
    request.username = host.username;
    request.key_path = host.key_path;
    if (!host.key_path) request.password = host.password;  // the key alone is tried when both are set
    request.known_hosts_file = known_hosts_file;

    LoginProgress login;
    auto client = SshClient::start(std::move(request), login);
    // The deadline bounds the handshake alone. The owner thread is detached and may still be
    // blocked in it, so it is told to stop and not waited for.
    if (login.handshake.wait_until(deadline) != std::future_status::ready) {
        client->abandon();
        return fail("TCP/SSH Connect timed out");
    }
    // A failed handshake has to return here, since the auth future gets its result only after a
    // successful one.
    if (auto hs = login.handshake.get(); !hs) return fail(hs.error());

    progress("[SSH] Handshake complete. Authenticating user '" + host.username + "'...");
    if (auto auth = login.auth.get(); !auth) return fail(auth.error());
    progress("[SSH] Authentication successful.");
    return std::make_shared<SshConnection>(std::move(client), host.id);
}

bool SshConnection::is_alive() const { return client_->is_alive(); }

Result<std::shared_ptr<SshChannel>> SshConnection::open_channel(std::chrono::milliseconds timeout,
                                                                OpenRefusal* refusal) {
    auto st = client_->open_session_channel(timeout, refusal);
    if (!st) return fail(st.error());
    return std::make_shared<SshChannel>(client_, std::move(*st));
}

// refusal speaks of opening the channel only: it is None when the pty or shell request fails
// afterwards.
Result<std::shared_ptr<SshChannel>> SshConnection::open_shell(OpenRefusal* refusal) {
    auto channel = open_channel(std::chrono::milliseconds(0), refusal);
    if (!channel) return channel;
    auto& ch = **channel;
    // The size travels in the pty request; window changes only once the shell runs
    // (some servers, tinysshd among them, end the connection for one before it).
    if (auto r = ch.request_pty("xterm-256color", 80, 24); !r) return fail(r.error());
    if (auto r = ch.request_shell(); !r) return fail(r.error());
    return channel;
}

Result<std::shared_ptr<SshChannel>> SshConnection::open_subsystem(std::string_view name) {
    auto channel = open_channel();
    if (!channel) return channel;
    if (auto r = (*channel)->request_subsystem(name); !r) return fail(r.error());
    return channel;
}

Result<std::string> collect_exec_output(SshChannel& channel, std::chrono::milliseconds timeout) {
    using Kind = ChannelMessage::Kind;
    using clock = std::chrono::steady_clock;
    const bool bounded = timeout.count() != 0;
    const auto deadline = clock::now() + timeout;
    std::optional<clock::time_point> trailing_deadline;  // set at the exit status
    std::string out;
    for (;;) {
        // Until the exit status arrives, an unbounded call leaves wait at zero, which
        // next_message() takes as no limit; the deadline computed above is then unused.
        auto limit = trailing_deadline ? *trailing_deadline : deadline;
        std::chrono::milliseconds wait{0};
        if (bounded || trailing_deadline) {
            // The trailing wait never extends the caller's limit: with 10 s allowed and the exit
            // status at 9 s, it ends at 10 s, not 11 s.
            if (bounded && limit > deadline) limit = deadline;
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - clock::now());
            if (wait.count() <= 0) {
                // Once the exit status is in, running out of time is a success with the output
                // gathered so far.
                if (trailing_deadline) break;
                return fail("Command timed out");
            }
        }
        auto msg = channel.next_message(wait);
        if (!msg) continue;  // the loop head decides whether time is up
        switch (msg->kind) {
            case Kind::Data:
                out.append(reinterpret_cast<const char*>(msg->data.data()), msg->data.size());
                break;
            case Kind::ExitStatus:
                // Only the first status starts the clock; its value is not passed on to the
                // caller.
                if (!trailing_deadline) trailing_deadline = clock::now() + kTrailingOutputBound;
                break;
            case Kind::Eof:
                // End of file before the exit status does not finish the command: the loop goes on
                // for the status or the close.
                if (trailing_deadline) return out;
                break;
            case Kind::Closed:
                return out;
        }
    }
    return out;
}

Result<std::string> SshConnection::exec(std::string_view command, std::chrono::milliseconds timeout,
                                        OpenRefusal* refusal) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + timeout;
    // One budget covers all three stages: of 10 s, an opening that takes 3 s leaves 7 s for the
    // request and the output.
    auto left = [&] {
        if (timeout.count() == 0) return std::chrono::milliseconds(0);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        // At least 1 ms, because a spent budget of 0 would mean waiting without limit in the next
        // stage.
        return std::max(ms, std::chrono::milliseconds(1));
    };
    auto channel = open_channel(left(), refusal);
    if (!channel) return fail(channel.error());
    if (auto r = (*channel)->request_exec(command, left()); !r) return fail(r.error());
    return collect_exec_output(**channel, left());
}

}  // namespace pal::connection
