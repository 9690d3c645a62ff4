#include "connection/manager.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/encoding.hpp"
#include "util/log.hpp"

namespace pal::connection {

namespace {

constexpr const char* kLogTarget = "palisandrix::connection::manager";
// A refusal while one of ours is closing is tried again within this time.
constexpr auto kClosingRetryWindow = std::chrono::seconds(2);
constexpr auto kClosingRetryPause = std::chrono::milliseconds(100);
// Tries of one open over the connections of a host, so a server that keeps
// refusing cannot make us connect without end.
constexpr int kMaxAttempts = 12;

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

void wipe(std::optional<std::string>& secret) {
    if (secret && !secret->empty()) OPENSSL_cleanse(secret->data(), secret->size());
    secret.reset();
}

// A copy of a host record whose password is wiped with it.
struct WipedHost {
    config::HostConfig host;
    ~WipedHost() { wipe(host.password); }
};

// The login of one pool key, for further connections of the host. Its password is
// kept only while the login is in use (a lease on one of its connections, or a call
// looking for a connection): a quick connect's password, never saved, leaves memory
// with the login's last channel.
class Group {
public:
    Group(PoolKey k, const config::HostConfig& h, std::filesystem::path kh)
        : key(std::move(k)), known_hosts(std::move(kh)), host_(h) {}
    ~Group() { wipe(host_.password); }
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    const PoolKey key;
    const std::filesystem::path known_hosts;
    std::mutex connect_m;  // one further connection at a time per host

    // Takes the password again from a record of the same login (same pool key).
    void arm(const config::HostConfig& h) {
        std::lock_guard g(m_);
        if (!host_.password && h.password) host_.password = h.password;
    }
    void hold() {
        std::lock_guard g(m_);
        ++in_use_;
    }
    void let_go() {
        std::lock_guard g(m_);
        if (--in_use_ == 0) wipe(host_.password);
    }
    // The record for a further connection; its password is gone once the login was
    // left unused meanwhile.
    WipedHost login() {
        std::lock_guard g(m_);
        return WipedHost{host_};
    }
    const std::string& name() const { return host_.name; }  // never changes

private:
    std::mutex m_;
    std::size_t in_use_ = 0;  // guarded by m_
    config::HostConfig host_;  // the password guarded by m_
};

// The login held for the length of a scope.
class GroupHold {
public:
    explicit GroupHold(std::shared_ptr<Group> g) : group_(std::move(g)) { group_->hold(); }
    ~GroupHold() { group_->let_go(); }
    GroupHold(const GroupHold&) = delete;
    GroupHold& operator=(const GroupHold&) = delete;

private:
    std::shared_ptr<Group> group_;
};

// A pooled connection's place in its group.
struct Member {
    std::shared_ptr<Group> group;
    bool extra = false;
    std::mutex m;
    std::size_t users = 0;  // leases held; guarded by m
    bool retired = false;   // an extra whose last lease went: closed, never picked again
};

// Members by connection identity (owner_less), like the SFTP channel budgets.
struct Registry {
    std::mutex m;
    std::map<std::weak_ptr<SshConnection>, std::shared_ptr<Member>, std::owner_less<>> by_connection;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: leases may go after static destructors
    return *r;
}

void enroll(const std::shared_ptr<SshConnection>& conn, std::shared_ptr<Member> member) {
    auto& r = registry();
    std::lock_guard g(r.m);
    std::erase_if(r.by_connection, [](const auto& kv) { return kv.first.expired(); });
    r.by_connection[conn] = std::move(member);
}

std::shared_ptr<Member> member_of(const std::shared_ptr<SshConnection>& conn) {
    auto& r = registry();
    std::lock_guard g(r.m);
    auto it = r.by_connection.find(conn);
    return it == r.by_connection.end() ? nullptr : it->second;
}

bool usable(const std::shared_ptr<SshConnection>& conn) {
    if (!conn || !conn->is_alive()) return false;
    auto m = member_of(conn);
    if (!m) return true;
    std::lock_guard g(m->m);
    return !m->retired;
}

// Room for one more channel of `use`, as far as the server's limit is known.
bool has_room(const SshConnection& conn, ChannelUse use) {
    const std::size_t limit = conn.client()->session_limit();
    if (limit == 0) return true;
    const std::size_t open = conn.client()->channel_count();
    return use == ChannelUse::Probe ? open + 1 < limit : open < limit;
}

// A lease on `conn`, or null when it has been retired meanwhile.
PoolLease lease_on(const std::shared_ptr<SshConnection>& conn, const std::shared_ptr<Member>& member) {
    {
        std::lock_guard g(member->m);
        if (member->retired) return nullptr;
        ++member->users;
    }
    member->group->hold();
    return PoolLease(static_cast<void*>(member.get()), [member, conn](void*) {
        bool close = false;
        {
            std::lock_guard g(member->m);
            close = --member->users == 0 && member->extra;
            if (close) member->retired = true;
        }
        if (close) {
            log::info(kLogTarget, "Closing an extra connection for {}: its last channel has gone", member->group->name());
            conn->client()->abandon();
        }
        member->group->let_go();
    });
}

// Extras that have ended or been retired leave the list; element 0 stays.
void prune(std::vector<std::shared_ptr<SshConnection>>& list) {
    if (list.size() < 2) return;
    std::erase_if(list, [&](const auto& c) { return c != list.front() && !usable(c); });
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

namespace {

// `conn` with a lease that keeps its login at hand, its password taken from `host`.
PooledConnection holding_login(std::shared_ptr<SshConnection> conn, const config::HostConfig& host) {
    PoolLease lease;
    if (auto member = member_of(conn)) {
        lease = lease_on(conn, member);
        member->group->arm(host);
    }
    return PooledConnection{std::move(conn), std::move(lease)};
}

}  // namespace

Result<PooledConnection> get_or_connect_primary(ConnectionPool& connections, const std::filesystem::path& data_dir,
                                                const config::HostConfig& host) {
    const PoolKey key = pool_key_for(host);
    {
        std::shared_ptr<SshConnection> found;
        {
            auto pool = connections.read();
            auto it = pool->find(key);
            found = live_primary(it == pool->end() ? nullptr : &it->second);
        }
        if (found) return holding_login(std::move(found), host);
    }

    log::info(kLogTarget, "Connecting Primary (Terminal) for {}", host.name);
    auto made = SshConnection::connect(host, known_hosts_path(data_dir));
    if (!made) return fail(made.error());

    std::shared_ptr<SshConnection> pooled;
    {
        auto pool = connections.write();
        auto& list = (*pool)[key];
        pooled = live_primary(&list);
        // A primary that has ended is replaced rather than failing every later connect;
        // extras still in use stay behind it.
        if (!pooled) {
            if (list.empty())
                list = {*made};
            else
                list.front() = *made;
            prune(list);
        }
    }
    if (pooled) {
        log::info(kLogTarget, "Race condition detected: Using connection established by another thread.");
        return holding_login(std::move(pooled), host);  // ours is dropped here, which closes it
    }
    auto member = std::make_shared<Member>();
    member->group = std::make_shared<Group>(key, host, known_hosts_path(data_dir));
    enroll(*made, member);
    return PooledConnection{*made, lease_on(*made, member)};
}

Result<PooledConnection> on_pooled_connection(ConnectionPool& pool, std::shared_ptr<SshConnection> first,
                                              ChannelUse use, const PoolAttempt& attempt) {
    return on_pooled_connection([&pool](const std::function<void(ConnectionPool&)>& with) {
        with(pool);
        return true;
    }, std::move(first), use, attempt);
}

Result<PooledConnection> on_pooled_connection(const PoolAccess& access, std::shared_ptr<SshConnection> first,
                                              ChannelUse use, const PoolAttempt& attempt) {
    auto first_member = first ? member_of(first) : nullptr;
    // A connection that has ended fails with its own error: its host may be gone,
    // and its terminal is to say so rather than carry on elsewhere.
    if (!first_member || !first->is_alive()) {
        (void)attempt(first);
        return PooledConnection{std::move(first), nullptr};
    }
    auto group = first_member->group;
    const GroupHold holding(group);  // the login stays at hand while we look
    std::vector<std::shared_ptr<SshConnection>> refused;
    auto tried = [&](const std::shared_ptr<SshConnection>& c) {
        return std::find(refused.begin(), refused.end(), c) != refused.end();
    };
    // The next connection to try: `first`, then the list in order.
    bool gone = false;  // the caller's pool has gone: nothing more is tried
    auto pick = [&]() -> std::shared_ptr<SshConnection> {
        std::vector<std::shared_ptr<SshConnection>> list;
        if (!access([&](ConnectionPool& p) {
                auto pool = p.read();
                if (auto it = pool->find(group->key); it != pool->end()) list = it->second;
            })) {
            gone = true;
            return nullptr;
        }
        // Extras that have closed since leave the list now.
        if (std::any_of(list.begin() + (list.empty() ? 0 : 1), list.end(), [](const auto& c) { return !usable(c); }))
            (void)access([&](ConnectionPool& p) {
                auto pool = p.write();
                if (auto it = pool->find(group->key); it != pool->end()) prune(it->second);
            });
        list.insert(list.begin(), first);
        for (const auto& c : list)
            if (!tried(c) && usable(c) && has_room(*c, use)) return c;
        return nullptr;
    };

    for (int n = 0; n < kMaxAttempts; ++n) {
        PoolLease lease;
        auto conn = pick();
        if (!conn && !gone) {
            // Every connection is full: make one more, one caller at a time, unless
            // another caller made one meanwhile.
            std::unique_lock g(group->connect_m);
            conn = pick();
            if (!conn && !gone) {
                log::info(kLogTarget, "Connecting Extra for {}: the pooled connections have no session free",
                          group->name());
                auto made = SshConnection::connect(group->login().host, group->known_hosts);
                if (!made) return fail("No session free on the host's connections, and a further connection failed: ",
                                       made.error());
                auto member = std::make_shared<Member>();
                member->group = group;
                member->extra = true;
                // Leased before others can see it, so nobody's short use closes it first.
                lease = lease_on(*made, member);
                enroll(*made, member);
                bool stored = access([&](ConnectionPool& p) {
                    auto pool = p.write();
                    auto& list = (*pool)[group->key];
                    prune(list);
                    list.push_back(*made);
                });
                if (!stored) return fail("Stopped");
                conn = *made;
            }
        }
        if (gone) return fail("Stopped");
        if (!lease) {
            auto member = member_of(conn);
            if (member) lease = lease_on(conn, member);
            if (!lease) {
                refused.push_back(conn);
                continue;
            }
        }
        // A refusal while one of ours is closing is tried again for a moment; one that
        // lasts is as good as the limit (what is freed is taken again meanwhile).
        const auto until = std::chrono::steady_clock::now() + kClosingRetryWindow;
        OpenRefusal why;
        while ((why = attempt(conn)) == OpenRefusal::Closing && conn->is_alive() &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(kClosingRetryPause);
        if (why != OpenRefusal::SessionLimit && !(why == OpenRefusal::Closing && conn->is_alive()))
            return PooledConnection{std::move(conn), std::move(lease)};
        refused.push_back(conn);
    }
    return fail("No session free on the host's connections");
}

}  // namespace pal::connection
