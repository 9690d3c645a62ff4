#include "connection/sftp/client.hpp"

#include <thread>

#include "config/store.hpp"
#include "connection/manager.hpp"
#include "connection/sftp/channel_budget.hpp"
#include "connection/sftp/dedicated_pool.hpp"
#include "connection/ssh_connection.hpp"
#include "connection/ssh_shell.hpp"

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
// With `at_limit`, a refusal for the server's session limit ends the start at once
// and is reported there, so the caller can go to another connection.
Result<SftpClient> start_on_slot(std::shared_ptr<connection::SshConnection> connection, std::shared_ptr<void> slot,
                                 bool retry, connection::OpenRefusal* at_limit = nullptr) {
    // The server frees a closed channel's session only once its child has gone, so
    // right after one of ours closed, an open (or the subsystem, while others of ours
    // are busy) may be refused for a moment: try again within a short window.
    const auto until = std::chrono::steady_clock::now() + kChannelRetryWindow;
    auto may_retry = [&] { return retry && connection->is_alive() && std::chrono::steady_clock::now() < until; };
    for (;;) {
        auto why = connection::OpenRefusal::None;
        auto channel = connection->open_channel(kChannelOpenTimeout, &why);
        if (!channel) {
            if (at_limit && why == connection::OpenRefusal::SessionLimit) {
                *at_limit = why;
                return fail("Failed to open SSH channel: ", channel.error());
            }
            if (may_retry()) {
                std::this_thread::sleep_for(kChannelRetryPause);
                continue;
            }
            // Still refused after the window: as good as the limit.
            if (at_limit && why == connection::OpenRefusal::Closing) *at_limit = connection::OpenRefusal::SessionLimit;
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

Result<SftpSessionHandle> get_or_create_sftp_session(const SftpSessionSources& from, std::string_view host_id) {
    const std::string id(host_id);
    {
        // The registry's read lock stays held while we wait for a busy entry, so an
        // open or close waits for that hand-over (and lookups behind it wait too).
        auto registry = from.registry.read();
        auto it = registry->find(id);
        if (it != registry->end()) {
            auto entry = it->second;
            auto lock = entry->lock();
            return SftpSessionHandle(SftpSessionHandle::Registered{std::move(entry), std::move(lock)});
        }
    }

    if (host_id.size() >= 5 && host_id.starts_with("sess_")) {
        // Copy the terminal's connection and let the map go before starting: every
        // terminal's typing passes this map's lock, and a start may take seconds.
        std::shared_ptr<connection::SshConnection> conn;
        {
            auto sessions = from.terminals.read();
            auto it = sessions->find(id);
            if (it != sessions->end() && it->second) conn = it->second->connection();
        }
        if (conn) {
            // On the terminal's connection, or on another of its host's once that one
            // is at the server's session limit.
            Result<SftpClient> client = fail(std::string());
            const auto own = conn;
            auto used = connection::on_pooled_connection(
                from.pool, std::move(conn), connection::ChannelUse::Terminal,
                [&](const std::shared_ptr<connection::SshConnection>& c) {
                    // The terminal's own connection waits for a free SFTP channel as ever;
                    // on another one, all of ours taken counts as no room there.
                    auto slot = c == own ? acquire_sftp_channel(c) : try_acquire_sftp_channel(c);
                    if (!slot) return connection::OpenRefusal::SessionLimit;
                    auto why = connection::OpenRefusal::None;
                    client = start_on_slot(c, std::move(slot), true, &why);
                    return why;
                });
            if (!used) return fail("SFTP Piggyback failed: ", used.error());
            if (!client) return fail("SFTP Piggyback failed: ", client.error());
            client->session = connection::with_lease(std::move(client->session), std::move(used->lease));
            return SftpSessionHandle(SftpSessionHandle::Fresh{std::move(*client), nullptr});
        }
    }

    std::optional<config::HostConfig> host;
    if (auto uuid = Uuid::parse(host_id)) {
        auto inventory = from.store.snapshot();
        auto it = inventory.hosts.find(*uuid);
        if (it != inventory.hosts.end()) host = std::move(it->second);
    }
    if (!host) return fail("Invalid Host ID or Session not found: " + id);
    auto fresh = dedicated_sftp_client(*host, connection::known_hosts_path(from.data_dir));
    if (!fresh) return fail(fresh.error());
    return SftpSessionHandle(std::move(*fresh));
}

}  // namespace pal::sftp
