// Commands: sftp_open_session, sftp_close_session.
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "config/store.hpp"
#include "connection/sftp/client.hpp"
#include "connection/ssh_connection.hpp"

namespace pal {

namespace {

using sftp::RegisteredClient;

// Looks up the saved host, connects, starts the SFTP client and files it under a new key, which is
// the answer to the page. A failure at any step returns before the registry is touched.
Result<Json> sftp_open_session(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    AppState& state = ctx.state();

    auto uuid = Uuid::parse(host_id);
    // An id that is no UUID gets the same answer as one that is not in the inventory.
    if (!uuid) return fail("Host configuration not found");
    std::optional<config::HostConfig> host;
    {
        auto inventory = state.store->snapshot();
        auto it = inventory.hosts.find(*uuid);
        // Moved out of the snapshot, which ends with this block, so the host stays usable during
        // the connect.
        if (it != inventory.hosts.end()) host = std::move(it->second);
    }
    if (!host) return fail("Host configuration not found");

    // Connected and started without any registry lock: the slow steps hold nobody up.
    auto conn = connection::SshConnection::connect(*host, connection::known_hosts_path(state.data_dir));
    if (!conn) return fail("Connection failed: ", conn.error());
    auto client = sftp::start_sftp_client(std::move(*conn));
    if (!client) return fail("SFTP Init failed: ", client.error());

    // The key is random and not derived from the host, so opening one host twice gives two
    // separate entries, each closed by its own key.
    std::string key = "sftp_" + Uuid::random_v4().to_string();
    auto entry = std::make_shared<RegisteredClient>(std::move(*client));
    std::shared_ptr<RegisteredClient> replaced;
    {
        auto registry = state.sftp_sessions.write();
        auto& slot = (*registry)[key];
        // A fresh key normally finds an empty slot. Should it hold a client, that one is released
        // only after the lock is gone, because `replaced` is declared outside the block.
        replaced = std::move(slot);
        slot = std::move(entry);
    }
    return Json(key);
}

Result<Json> sftp_close_session(CommandContext& ctx) {
    auto session_id = ctx.text("sessionId");
    std::shared_ptr<RegisteredClient> removed;
    {
        auto registry = ctx.state().sftp_sessions.write();
        auto it = registry->find(session_id);
        // An unknown id is not an error, so closing the same session twice answers null both
        // times.
        if (it != registry->end()) {
            removed = std::move(it->second);
            registry->erase(it);
        }
    }
    // Released here, after the lock: a command still using the entry keeps it alive.
    removed.reset();
    return Json(nullptr);
}

}  // namespace

void register_sftp_session_commands(Dispatcher& d) {
    d.add("sftp_open_session", sftp_open_session);
    d.add("sftp_close_session", sftp_close_session);
}

}  // namespace pal
