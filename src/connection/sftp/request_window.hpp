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

// How many bytes of requests one transfer keeps in flight. It starts where a link of
// 200 KB/s still answers the last request well within the 10 s request limit, and
// grows while answers come back quickly, so that a fast link with a long round trip
// is kept full; when answers slow down it falls back.
class InflightBudget {
public:
    explicit InflightBudget(std::size_t chunk) : chunk_(chunk) {}
    // Whether one more request fits beside `inflight` bytes (one always does).
    bool has_room(std::uint64_t inflight) const { return inflight == 0 || inflight + chunk_ <= bytes_; }
    void answered(std::chrono::steady_clock::duration waited);

private:
    static constexpr std::uint64_t kMinBytes = 2u << 20;
    static constexpr std::uint64_t kMaxBytes = 8u << 20;
    static constexpr auto kQuick = std::chrono::milliseconds(1000);
    static constexpr auto kSlow = std::chrono::milliseconds(2500);
    std::uint64_t chunk_;
    std::uint64_t bytes_ = kMinBytes;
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
