#pragma once
// The connection pool: one primary connection per pool key, shared by every
// terminal of that host, and further connections of the same login once the
// server's limit of sessions per connection is reached.
#include <filesystem>
#include <functional>
#include <memory>

#include "config/models.hpp"
#include "connection/pool_key.hpp"
#include "connection/ssh_connection.hpp"
#include "util/error.hpp"

namespace pal::connection {

// Host UUID, host name, port, user name and a SHA-256 digest of the credential, so
// a pooled connection is reused only for exactly the same login.
PoolKey pool_key_for(const config::HostConfig& host);

// Held as long as a channel on a pooled connection is in use. An extra connection
// (not element 0) closes when the last lease on it goes. The pool keeps a login's
// password for its further connections only while a lease on one of its connections
// is held: with the last one it is wiped, and the next get_or_connect_primary of that
// login brings it back.
using PoolLease = std::shared_ptr<void>;

struct PooledConnection {
    std::shared_ptr<SshConnection> connection;
    PoolLease lease;  // null for a connection outside the pool
};

// The pooled primary connection for the host, connecting and storing one when
// there is none or when the pooled one has ended. Holds no lock while connecting.
// The known-hosts file is the one of `data_dir`. The lease keeps the login (with
// the host's password) at hand for on_pooled_connection: hold it until that is done.
Result<PooledConnection> get_or_connect_primary(ConnectionPool& pool, const std::filesystem::path& data_dir,
                                                const config::HostConfig& host);

// What a channel is for. A shell, a silent command or an SFTP session may take a
// connection's last free session; a metrics probe leaves one free for them once
// the server has shown its limit.
enum class ChannelUse { Terminal, Probe };

// One try on a connection: opens what the caller needs and answers why the
// server refused the channel (None when it opened or failed otherwise).
using PoolAttempt = std::function<OpenRefusal(const std::shared_ptr<SshConnection>&)>;

// Runs `with` on the connection pool, or answers false when the caller's pool has
// gone (a background task may outlive it). `with` must not wait.
using PoolAccess = std::function<bool(const std::function<void(ConnectionPool&)>& with)>;

// Runs `attempt` on `first`, then, while connections refuse for their session limit
// (OpenRefusal::SessionLimit), on the other connections of its host's pool list with
// room for `use` (primary first), then on a further connection made with the same
// login and host key check, stored at the end of the list. A refusal while one of
// ours is still closing is tried again on the same connection for a moment, then
// counts as the limit. A connection that has ended is not left. Answers
// the connection of the last attempt with its lease; the attempt's own result says
// whether it succeeded. Error: the further connection could not be made. A
// connection outside the pool is tried once.
Result<PooledConnection> on_pooled_connection(const PoolAccess& pool, std::shared_ptr<SshConnection> first,
                                              ChannelUse use, const PoolAttempt& attempt);
Result<PooledConnection> on_pooled_connection(ConnectionPool& pool, std::shared_ptr<SshConnection> first,
                                              ChannelUse use, const PoolAttempt& attempt);

// `p` with `lease` held until `p`'s last holder lets go (after `p` is destroyed).
template <class T>
std::shared_ptr<T> with_lease(std::shared_ptr<T> p, PoolLease lease) {
    if (!lease || !p) return p;
    struct Both {
        PoolLease lease;
        std::shared_ptr<T> p;  // declared last: destroyed first
    };
    T* raw = p.get();
    return std::shared_ptr<T>(std::make_shared<Both>(Both{std::move(lease), std::move(p)}), raw);
}

}  // namespace pal::connection
