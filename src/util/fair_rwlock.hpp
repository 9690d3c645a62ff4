#pragma once
// A read-write lock that serves waiters strictly first in, first out: a waiting
// writer holds back every reader that comes after it. glibc's shared_mutex
// prefers readers, which lets a stream of lookups starve an insert.
// Satisfies Lockable and SharedLockable, so std::unique_lock / std::shared_lock work.
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace pal {

class FairRwLock {
public:
    void lock() {
        std::unique_lock g(m_);
        const std::uint64_t ticket = next_++;
        cv_.wait(g, [&] { return serving_ == ticket && !writer_ && readers_ == 0; });
        writer_ = true;
        ++serving_;
        cv_.notify_all();
    }
    void unlock() {
        {
            std::lock_guard g(m_);
            writer_ = false;
        }
        cv_.notify_all();
    }
    void lock_shared() {
        std::unique_lock g(m_);
        const std::uint64_t ticket = next_++;
        cv_.wait(g, [&] { return serving_ == ticket && !writer_; });
        ++readers_;
        ++serving_;
        cv_.notify_all();
    }
    void unlock_shared() {
        bool last;
        {
            std::lock_guard g(m_);
            last = --readers_ == 0;
        }
        if (last) cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;     // next ticket handed out
    std::uint64_t serving_ = 0;  // ticket whose turn it is
    std::uint32_t readers_ = 0;
    bool writer_ = false;
};

}  // namespace pal
