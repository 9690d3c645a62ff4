#pragma once
// Flow control of the transfers: how many requests are in flight on one session
// (SessionWindow, owned by the session) and how many bytes one transfer keeps in
// flight (InflightBudget).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

namespace pal::sftp {

// Up to 64 requests in flight per session, each as large as the server's limits allow
// (255 KiB from OpenSSH; 32 KiB from a server that names none).
inline constexpr std::size_t kWindow = 64;

// Requests in flight on one session, shared by every transfer on it. A saved host's
// commands share one session: ten uploads with a window each would queue 640
// requests at the server, and the last would wait out its time limit behind the others.
class SessionWindow {
public:
    bool try_take();
    void take();
    void give();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t free_ = kWindow;
};

// How many bytes of requests one transfer keeps in flight: about what the link moved
// in the last second, measured from the answers, so that a cancel (which waits for the
// requests in flight) and a request of another command behind the transfer wait about
// a second on any link, while a fast link is kept full. At least one request, at most
// kMaxBytes. Requests get smaller where fewer than two of the largest would fit.
class InflightBudget {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::uint64_t kMaxBytes = 8u << 20;

    explicit InflightBudget(std::size_t max_request) : max_request_(max_request), bytes_(kStartBytes) {}
    // The length of the next request.
    std::size_t request_size() const;
    // Whether one more request fits beside `inflight` bytes (one always does).
    bool has_room(std::uint64_t inflight) const { return inflight == 0 || inflight + request_size() <= bytes_; }
    // A request went out at `now`.
    void sent(clock::time_point now);
    // A request of `bytes` was answered at `now`.
    void answered(std::size_t bytes, clock::time_point now);
    std::uint64_t bytes() const { return bytes_; }

private:
    // Before any answer: what a link of 150 KB/s carries in under two seconds (and a
    // crawling one in a few); the first answers set the figure, within a round trip.
    static constexpr std::uint64_t kStartBytes = 256 * 1024;
    static constexpr std::size_t kMinRequest = 32 * 1024;
    static constexpr auto kTarget = std::chrono::milliseconds(1000);  // of the link's bytes in flight
    static constexpr auto kSpan = std::chrono::milliseconds(1000);    // answers the rate is measured over
    std::size_t max_request_;
    std::uint64_t bytes_;
    std::uint64_t answered_ = 0;
    std::deque<std::pair<clock::time_point, std::uint64_t>> marks_;  // (when, bytes answered by then)
};

// One slot of a SessionWindow, given back when this goes.
class Slot {
public:
    Slot() = default;
    explicit Slot(SessionWindow* w) : w_(w) {}
    Slot(Slot&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
        if (this != &o) {
            if (w_) w_->give();
            w_ = std::exchange(o.w_, nullptr);
        }
        return *this;
    }
    ~Slot() {
        if (w_) w_->give();
    }
    explicit operator bool() const { return w_ != nullptr; }

private:
    SessionWindow* w_ = nullptr;
};

// A slot for the next request. With answers of its own still to take, a transfer
// takes one of those rather than wait (waiting then could hold every slot at once);
// with none it waits for another transfer to give one back.
Slot next_slot(SessionWindow& w, bool have_pending);

// Waits for every answer still owed and forgets the requests (their slots go back).
template <class P>
void drain(std::deque<P>& pending) {
    for (auto& p : pending) p.answer.wait();
    pending.clear();
}

}  // namespace pal::sftp
