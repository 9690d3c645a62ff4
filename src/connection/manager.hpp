#pragma once
// The connection pool: one primary connection per pool key, shared by every
// terminal of that host.
#include <memory>

#include "config/models.hpp"
#include "connection/pool_key.hpp"
#include "connection/ssh_connection.hpp"
#include "util/error.hpp"

namespace pal {
struct AppState;
}

namespace pal::connection {

// Host UUID, host name, port, user name and a SHA-256 digest of the credential, so
// a pooled connection is reused only for exactly the same login.
PoolKey pool_key_for(const config::HostConfig& host);

// The pooled primary connection for the host, connecting and storing one when
// there is none or when the pooled one has ended. Holds no lock while connecting.
Result<std::shared_ptr<SshConnection>> get_or_connect_primary(AppState& state, const config::HostConfig& host);

}  // namespace pal::connection
