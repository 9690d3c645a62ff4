#include "connection/sftp/dedicated_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <vector>

#include "connection/manager.hpp"
#include "connection/pool_key.hpp"
#include "connection/ssh_connection.hpp"

namespace pal::sftp {

namespace {

using clock = std::chrono::steady_clock;

struct Slot {
    // Held while connecting or replacing, so concurrent first commands of one host
    // wait for one login instead of each making its own.
    std::mutex connect_m;
    SftpClient client;  // guarded by connect_m

    // Guarded by the pool's mutex.
    std::size_t users = 0;
    clock::time_point idle_since = clock::now();
};

class Pool {
public:
    Pool() : reaper_([this](std::stop_token st) { reap(st); }) {}
    ~Pool() {
        reaper_.request_stop();
        cv_.notify_all();
    }

    Result<SftpSessionHandle::Fresh> acquire(const config::HostConfig& host, const std::filesystem::path& known_hosts) {
        const auto key = connection::pool_key_for(host);
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard g(m_);
            auto& s = slots_[key];
            if (!s) s = std::make_shared<Slot>();
            slot = s;
            ++slot->users;  // from here on the reaper leaves the slot alone
        }
        auto lease = std::shared_ptr<void>(nullptr, [this, slot](void*) { release(slot); });

        SftpClient stale;  // dropped after the slot's lock
        std::unique_lock g(slot->connect_m);
        auto& c = slot->client;
        if (!(c.connection && c.connection->is_alive() && c.session && c.session->is_alive())) {
            // A session that ended on a live connection is started again on it; a dead
            // connection is replaced.
            auto conn = c.connection && c.connection->is_alive() ? c.connection : nullptr;
            stale = std::move(c);
            c = {};
            if (!conn) {
                auto made = connection::SshConnection::connect(host, known_hosts);
                if (!made) return fail("Dedicated SFTP Connection Failed: ", made.error());
                conn = std::move(*made);
            }
            auto started = start_sftp_client(std::move(conn));
            if (!started) return fail("SFTP Handshake Failed: ", started.error());
            c = std::move(*started);
        }
        return SftpSessionHandle::Fresh{c, std::move(lease)};
    }

    void set_idle_limit(std::chrono::milliseconds limit) {
        {
            std::lock_guard g(m_);
            idle_limit_ = limit;
            ++generation_;
        }
        cv_.notify_all();
    }

    std::size_t count() {
        std::lock_guard g(m_);
        std::size_t n = 0;
        for (auto& [k, s] : slots_) {
            std::unique_lock cl(s->connect_m, std::try_to_lock);
            if (!cl || s->client.connection) ++n;
        }
        return n;
    }

private:
    void release(const std::shared_ptr<Slot>& slot) {
        {
            std::lock_guard g(m_);
            --slot->users;
            slot->idle_since = clock::now();
            ++generation_;
        }
        cv_.notify_all();
    }

    // Closes clients unused for the idle limit, and dead ones nobody uses.
    void reap(std::stop_token st) {
        std::unique_lock g(m_);
        while (!st.stop_requested()) {
            auto next = clock::now() + std::chrono::seconds(5);
            std::vector<SftpClient> closing;
            for (auto it = slots_.begin(); it != slots_.end();) {
                auto& s = it->second;
                if (s->users == 0) {
                    std::unique_lock cl(s->connect_m, std::try_to_lock);
                    const bool dead = !s->client.connection || !s->client.connection->is_alive() ||
                                      !s->client.session || !s->client.session->is_alive();
                    const auto expires = s->idle_since + idle_limit_;
                    if (cl && (dead || clock::now() >= expires)) {
                        closing.push_back(std::move(s->client));
                        cl.unlock();
                        it = slots_.erase(it);
                        continue;
                    }
                    next = std::min(next, expires);
                }
                ++it;
            }
            if (!closing.empty()) {
                g.unlock();
                closing.clear();  // closes the sessions and connections without our lock
                g.lock();
                continue;
            }
            const auto seen = generation_;
            cv_.wait_until(g, st, next, [&] { return generation_ != seen; });
        }
    }

    std::mutex m_;
    std::condition_variable_any cv_;
    std::unordered_map<connection::PoolKey, std::shared_ptr<Slot>> slots_;
    std::chrono::milliseconds idle_limit_ = kDedicatedIdleLimit;
    std::uint64_t generation_ = 0;  // bumped on every change the reaper must look at
    std::jthread reaper_;  // last: stops before the members it uses go
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

Result<SftpSessionHandle::Fresh> dedicated_sftp_client(const config::HostConfig& host,
                                                       const std::filesystem::path& known_hosts_file) {
    return pool().acquire(host, known_hosts_file);
}

void set_dedicated_idle_limit(std::chrono::milliseconds limit) { pool().set_idle_limit(limit); }

std::size_t dedicated_connection_count() { return pool().count(); }

}  // namespace pal::sftp
