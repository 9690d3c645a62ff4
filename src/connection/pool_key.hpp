#pragma once
// Key of the connection pool: the saved host's UUID (nil for a quick connect)
// plus where and as whom we log in. The credential is compared by a digest kept
// in memory only, so a pooled connection is never reused with other credentials.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/shared_map.hpp"
#include "util/uuid.hpp"

namespace pal::connection {

class SshConnection;

struct PoolKey {
    Uuid host_id;
    std::string hostname;
    std::uint16_t port = 0;
    std::string username;
    std::string credential_digest;  // SHA-256 of password / key path; never logged

    bool operator==(const PoolKey&) const = default;
};

}  // namespace pal::connection

template <>
struct std::hash<pal::connection::PoolKey> {
    std::size_t operator()(const pal::connection::PoolKey& k) const noexcept {
        std::size_t h = std::hash<pal::Uuid>{}(k.host_id);
        auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
        mix(std::hash<std::string>{}(k.hostname));
        mix(k.port);
        mix(std::hash<std::string>{}(k.username));
        mix(std::hash<std::string>{}(k.credential_digest));
        return h;
    }
};

namespace pal::connection {

// Every pooled connection of a login: element 0 is the primary, then the further
// connections made once the server's session limit was reached.
using ConnectionPool = SharedMap<PoolKey, std::vector<std::shared_ptr<SshConnection>>>;

}  // namespace pal::connection
