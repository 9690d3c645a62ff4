#pragma once
// A bounded multi-producer queue with blocking and non-blocking ends.
// Either side may close it: senders then fail at once, and the receiver drains
// what is left and then sees the end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace pal {

enum class SendStatus { Sent, Full, Closed };

template <class T>
class BoundedChannel {
public:
    explicit BoundedChannel(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

    // Blocks while full. False when the channel is closed.
    bool send(T value) {
        std::unique_lock g(m_);
        not_full_.wait(g, [&] { return closed_ || q_.size() < capacity_; });
        if (closed_) return false;
        q_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    SendStatus try_send(T value) {
        std::lock_guard g(m_);
        if (closed_) return SendStatus::Closed;
        if (q_.size() >= capacity_) return SendStatus::Full;
        q_.push_back(std::move(value));
        not_empty_.notify_one();
        return SendStatus::Sent;
    }

    // Blocks until a value arrives; nullopt once closed and drained.
    std::optional<T> recv() {
        std::unique_lock g(m_);
        not_empty_.wait(g, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }

    // Waits at most `timeout`; nullopt on time-out or when closed and drained.
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock g(m_);
        not_empty_.wait_for(g, timeout, [&] { return closed_ || !q_.empty(); });
        return pop_locked();
    }

    std::optional<T> try_recv() {
        std::lock_guard g(m_);
        return pop_locked();
    }

    void close() {
        {
            std::lock_guard g(m_);
            closed_ = true;
        }
        not_full_.notify_all();
        not_empty_.notify_all();
    }

    bool is_closed() const {
        std::lock_guard g(m_);
        return closed_;
    }

    std::size_t size() const {
        std::lock_guard g(m_);
        return q_.size();
    }

private:
    std::optional<T> pop_locked() {
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        not_full_.notify_one();
        return v;
    }

    mutable std::mutex m_;
    std::condition_variable not_full_, not_empty_;
    std::deque<T> q_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace pal
