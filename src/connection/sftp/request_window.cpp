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

void InflightBudget::answered(std::chrono::steady_clock::duration waited) {
    if (waited < kQuick)
        bytes_ = std::min(bytes_ + chunk_, kMaxBytes);
    else if (waited > kSlow)
        bytes_ = std::max(bytes_ / 2, kMinBytes);
}

Slot next_slot(SessionWindow& w, bool have_pending) {
    if (w.try_take()) return Slot(&w);
    if (have_pending) return Slot();
    w.take();
    return Slot(&w);
}

}  // namespace pal::sftp
