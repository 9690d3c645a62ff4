#include "connection/sftp/client.hpp"

#include <thread>

#include "connection/sftp/channel_budget.hpp"
#include "connection/ssh_connection.hpp"

namespace pal::sftp {

namespace {

// Opening a channel waits at most this long for the server's answer.
constexpr auto kChannelOpenTimeout = std::chrono::seconds(10);
// A channel of ours that was just closed may still count against the server's
// session limit for a moment; a refused open is tried again within this time.
constexpr auto kChannelRetryWindow = std::chrono::seconds(2);
constexpr auto kChannelRetryPause = std::chrono::milliseconds(100);

// The session together with its channel slot: the slot is given back only after the
// session (and so its channel) has gone.
struct BudgetedSession {
    std::shared_ptr<void> slot;
    std::shared_ptr<SftpSession> session;  // declared last: destroyed first
};

}  // namespace

SftpClient& SftpSessionHandle::client() {
    return std::visit(
        [](auto& v) -> SftpClient& {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Registered>)
                return v.entry->client();
            else
                return v.client;
        },
        v_);
}

namespace {

// Opens the channel and starts the session on a channel slot already held; with
// `retry`, a refusal right after one of ours closed is tried again for a moment.
Result<SftpClient> start_on_slot(std::shared_ptr<connection::SshConnection> connection, std::shared_ptr<void> slot,
                                 bool retry) {
    // The server frees a closed channel's session only once its child has gone, so
    // right after one of ours closed, an open (or the subsystem, while others of ours
    // are busy) may be refused for a moment: try again within a short window.
    const auto until = std::chrono::steady_clock::now() + kChannelRetryWindow;
    auto may_retry = [&] { return retry && connection->is_alive() && std::chrono::steady_clock::now() < until; };
    for (;;) {
        auto channel = connection->open_channel(kChannelOpenTimeout);
        if (!channel) {
            if (may_retry()) {
                std::this_thread::sleep_for(kChannelRetryPause);
                continue;
            }
            return fail("Failed to open SSH channel: ", channel.error());
        }
        if (auto r = (*channel)->request_subsystem("sftp"); !r) {
            // A live connection whose channel stays open means the server said no to
            // the subsystem rather than the request being lost.
            if (!connection->is_alive() || (*channel)->is_closed())
                return fail("SFTP subsystem request failed: ", r.error());
            if (sftp_channels_in_use(connection) > 1 && may_retry()) {
                channel->reset();
                std::this_thread::sleep_for(kChannelRetryPause);
                continue;
            }
            return fail("SFTP session init failed: The server refused the SFTP subsystem");
        }
        auto session = SftpSession::start(*channel);
        if (!session) return fail("SFTP session init failed: ", session.error().to_error());
        auto bundle = std::make_shared<BudgetedSession>(BudgetedSession{std::move(slot), std::move(*session)});
        auto* raw = bundle->session.get();
        return SftpClient{std::shared_ptr<SftpSession>(std::move(bundle), raw), std::move(connection)};
    }
}

}  // namespace

Result<SftpClient> start_sftp_client(std::shared_ptr<connection::SshConnection> connection) {
    auto slot = acquire_sftp_channel(connection);
    return start_on_slot(std::move(connection), std::move(slot), true);
}

Result<SftpClient> start_spare_sftp_client(std::shared_ptr<connection::SshConnection> connection) {
    // One channel stays free, so a command that comes meanwhile does not wait for it.
    auto slot = try_acquire_sftp_channel(connection, 1);
    if (!slot) return fail(std::string("No SFTP channel free"));
    return start_on_slot(std::move(connection), std::move(slot), false);
}

}  // namespace pal::sftp
