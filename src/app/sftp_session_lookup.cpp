#include "app/sftp_session_lookup.hpp"

#include "app/app_state.hpp"
#include "config/store.hpp"
#include "connection/sftp/dedicated_pool.hpp"
#include "connection/ssh_connection.hpp"
#include "connection/ssh_shell.hpp"
#include "util/uuid.hpp"

namespace pal {

Result<sftp::SftpSessionHandle> get_or_create_sftp_session(AppState& state, std::string_view host_id) {
    const std::string id(host_id);
    {
        // The registry's read lock stays held while we wait for a busy entry, so an
        // open or close waits for that hand-over (and lookups behind it wait too).
        auto registry = state.sftp_sessions.read();
        auto it = registry->find(id);
        if (it != registry->end()) {
            auto entry = it->second;
            auto lock = entry->lock();
            return sftp::SftpSessionHandle(sftp::SftpSessionHandle::Registered{std::move(entry), std::move(lock)});
        }
    }

    if (host_id.size() >= 5 && host_id.starts_with("sess_")) {
        // Copy the terminal's connection and let the map go before starting: every
        // terminal's typing passes this map's lock, and a start may take seconds.
        std::shared_ptr<connection::SshConnection> conn;
        {
            auto sessions = state.ssh_sessions.read();
            auto it = sessions->find(id);
            if (it != sessions->end() && it->second) conn = it->second->connection();
        }
        if (conn) {
            auto client = sftp::start_sftp_client(std::move(conn));
            if (!client) return fail("SFTP Piggyback failed: ", client.error());
            return sftp::SftpSessionHandle(sftp::SftpSessionHandle::Fresh{std::move(*client), nullptr});
        }
    }

    std::optional<config::HostConfig> host;
    if (auto uuid = Uuid::parse(host_id)) {
        auto inventory = state.store->snapshot();
        auto it = inventory.hosts.find(*uuid);
        if (it != inventory.hosts.end()) host = std::move(it->second);
    }
    if (!host) return fail("Invalid Host ID or Session not found: " + id);
    auto fresh = sftp::dedicated_sftp_client(*host, connection::known_hosts_path(state.data_dir));
    if (!fresh) return fail(fresh.error());
    return sftp::SftpSessionHandle(std::move(*fresh));
}

}  // namespace pal
