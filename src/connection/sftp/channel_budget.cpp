/*
 * Counts the SFTP channels in use on each connection and makes callers wait or turn back at the
 * limit. The count lives in a Budget found through one process-wide map; the lease handed out owns
 * that Budget, and dropping it lowers the count and wakes a waiter. The map's mutex is released
 * before a Budget's is taken, so a wait on one connection does not block lookups for others.
 */
#include "connection/sftp/channel_budget.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "connection/ssh_connection.hpp"

namespace pal::sftp {

namespace {

struct Budget {
    std::mutex m;
    std::condition_variable cv;
    std::size_t in_use = 0;
    std::size_t waiting = 0;
};

// Budgets by connection identity (owner_less), so a freed connection's address
// can never name another connection's budget.
struct Budgets {
    std::mutex m;
    // Both sides are weak, so the map keeps neither connection nor count alive. A Budget goes with
    // its last lease or caller, and the next acquire starts again from 0.
    std::map<std::weak_ptr<connection::SshConnection>, std::weak_ptr<Budget>, std::owner_less<>> by_connection;
};

Budgets& budgets() {
    static Budgets b;
    return b;
}

std::shared_ptr<Budget> budget_for(const std::shared_ptr<connection::SshConnection>& conn, bool create) {
    auto& all = budgets();
    std::lock_guard g(all.m);
    std::erase_if(all.by_connection, [](const auto& kv) { return kv.first.expired() || kv.second.expired(); });
    auto it = all.by_connection.find(conn);
    if (it != all.by_connection.end())
        if (auto b = it->second.lock()) return b;
    if (!create) return nullptr;
    auto b = std::make_shared<Budget>();
    all.by_connection[conn] = b;
    return b;
}

// The lease of one channel of `budget`, already counted (never null).
std::shared_ptr<void> lease_of(std::shared_ptr<Budget> budget) {
    // Read before the capture moves `budget` away. The capture is what keeps the Budget alive
    // until the deleter has run.
    Budget* raw = budget.get();
    return std::shared_ptr<void>(raw, [budget = std::move(budget)](void*) {
        {
            std::lock_guard g(budget->m);
            --budget->in_use;
        }
        budget->cv.notify_one();
    });
}

}  // namespace

std::shared_ptr<void> acquire_sftp_channel(const std::shared_ptr<connection::SshConnection>& connection) {
    auto budget = budget_for(connection, true);
    {
        std::unique_lock g(budget->m);
        ++budget->waiting;
        // A connection that ends while we wait frees nothing: look at it now and then.
        while (budget->in_use >= kMaxSftpChannelsPerConnection && connection->is_alive())
            budget->cv.wait_for(g, std::chrono::milliseconds(250));
        --budget->waiting;
        // Also reached when the connection has ended, so the count can pass the limit then; the
        // lease still takes it off again.
        ++budget->in_use;
    }
    return lease_of(std::move(budget));
}

std::shared_ptr<void> try_acquire_sftp_channel(const std::shared_ptr<connection::SshConnection>& connection,
                                               std::size_t keep_free) {
    auto budget = budget_for(connection, true);
    {
        std::lock_guard g(budget->m);
        // With keep_free 1 and a limit of 8, a seventh channel is granted at in_use 6, and the
        // next is refused at 7.
        if (budget->in_use + keep_free >= kMaxSftpChannelsPerConnection) return nullptr;
        ++budget->in_use;
    }
    return lease_of(std::move(budget));
}

bool sftp_channel_awaited(const std::shared_ptr<connection::SshConnection>& connection) {
    auto budget = budget_for(connection, false);
    if (!budget) return false;
    std::lock_guard g(budget->m);
    return budget->waiting > 0;
}

std::size_t sftp_channels_in_use(const std::shared_ptr<connection::SshConnection>& connection) {
    auto budget = budget_for(connection, false);
    if (!budget) return 0;
    std::lock_guard g(budget->m);
    return budget->in_use;
}

}  // namespace pal::sftp
