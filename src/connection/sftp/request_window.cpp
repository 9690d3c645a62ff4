/*
 * Limits how many requests are out at once and how large each may be. Slots come from a counter
 * guarded by a mutex, and next_slot blocks for one when the caller has nothing pending. The byte
 * budget follows the measured answer rate: sent starts the clock, answered updates the budget, and
 * request_size takes up to half of it.
 */
#include "connection/sftp/request_window.hpp"

#include <algorithm>

namespace pal::sftp {

bool SessionWindow::try_take() {
    std::lock_guard g(m_);
    if (free_ == 0) return false;
    --free_;
    return true;
}

void SessionWindow::take() {
    std::unique_lock g(m_);
    cv_.wait(g, [&] { return free_ > 0; });
    --free_;
}

void SessionWindow::give() {
    {
        std::lock_guard g(m_);
        ++free_;
    }
    cv_.notify_one();
}

std::size_t InflightBudget::request_size() const {
    if (bytes_ >= 2 * max_request_) return max_request_;
    // The lower bound is capped by max_request_, because std::clamp needs its low limit not to
    // exceed the high one.
    return std::clamp<std::size_t>(static_cast<std::size_t>(bytes_ / 2), std::min(kMinRequest, max_request_),
                                   max_request_);
}

void InflightBudget::sent(clock::time_point now) {
    if (marks_.empty()) marks_.emplace_back(now, 0);
}

void InflightBudget::answered(std::size_t bytes, clock::time_point now) {
    if (marks_.empty()) marks_.emplace_back(now, 0);
    answered_ += bytes;
    marks_.emplace_back(now, answered_);
    // Keep the last mark older than the span as the start of the measurement.
    while (marks_.size() > 2 && marks_[1].first <= now - kSpan) marks_.pop_front();
    const auto& [since, before] = marks_.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    const double target = std::chrono::duration<double>(kTarget).count();
    const double moved = static_cast<double>(answered_ - before);
    // Answers within the clock's resolution: as fast as we can measure.
    const double want = seconds > 0 ? moved / seconds * target : static_cast<double>(kMaxBytes);
    // 1,000,000 bytes in half a second make a rate of 2,000,000 per second, multiplied by the
    // target time. The floor of 1 keeps the budget above zero when nothing moved.
    bytes_ = static_cast<std::uint64_t>(std::clamp(want, 1.0, static_cast<double>(kMaxBytes)));
}

Slot next_slot(SessionWindow& w, bool have_pending) {
    if (w.try_take()) return Slot(&w);
    if (have_pending) return Slot();
    w.take();
    return Slot(&w);
}

}  // namespace pal::sftp
