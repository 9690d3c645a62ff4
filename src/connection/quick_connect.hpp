#pragma once
// The quick-connect payload of connect_ssh and the one-off host record made from it.
#include <cstdint>
#include <string>

#include "config/models.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pal {

struct QuickConnectPayload {
    std::string host;
    std::string user;
    std::string pass;
    std::uint16_t port = 0;
};

// An object with the four keys in any order (others ignored) or an array of exactly
// four elements: host, user, pass, port. Error texts name "struct QuickConnectPayload".
Result<QuickConnectPayload> read_quick_connect_payload(const Json& v);

// Named "user@host", group "Quick Connect", nil id, password auth, monitoring on.
config::HostConfig quick_connect_host(const QuickConnectPayload& p);

}  // namespace pal
