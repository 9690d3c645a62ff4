#include "connection/manager.hpp"

#include <openssl/evp.h>

#include "app/app_state.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace pal::connection {

namespace {

constexpr const char* kLog = "palisandrix::connection::manager";

std::string credential_digest(const config::HostConfig& host) {
    // The method is part of the digest: the key file wins over a password.
    std::string material;
    if (host.key_path)
        material = std::string("key\0", 4) + *host.key_path;
    else if (host.password)
        material = std::string("password\0", 9) + *host.password;
    else
        material = "none";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(material.data(), material.size(), md, &len, EVP_sha256(), nullptr);
    OPENSSL_cleanse(material.data(), material.size());
    return hex_encode(std::span<const std::uint8_t>(md, len));
}

std::shared_ptr<SshConnection> live_primary(
    const std::vector<std::shared_ptr<SshConnection>>* list) {
    if (!list || list->empty() || !list->front() || !list->front()->is_alive()) return nullptr;
    return list->front();
}

}  // namespace

PoolKey pool_key_for(const config::HostConfig& host) {
    return PoolKey{host.id, host.hostname, host.port, host.username, credential_digest(host)};
}

Result<std::shared_ptr<SshConnection>> get_or_connect_primary(AppState& state, const config::HostConfig& host) {
    const PoolKey key = pool_key_for(host);
    {
        auto pool = state.connections.read();
        auto it = pool->find(key);
        if (auto conn = live_primary(it == pool->end() ? nullptr : &it->second)) return conn;
    }

    log::info(kLog, "Connecting Primary (Terminal) for {}", host.name);
    auto made = SshConnection::connect(host, known_hosts_path(state.data_dir));
    if (!made) return fail(made.error());

    std::shared_ptr<SshConnection> pooled;
    {
        auto pool = state.connections.write();
        auto& list = (*pool)[key];
        pooled = live_primary(&list);
        // A primary that has ended is replaced rather than failing every later connect.
        if (!pooled) list = {*made};
    }
    if (pooled) {
        log::info(kLog, "Race condition detected: Using connection established by another thread.");
        return pooled;  // ours is dropped here, which closes it
    }
    return *made;
}

}  // namespace pal::connection
