#include "connection/sftp/request_window.hpp"

#include <algorithm>
#include <map>

namespace pal::sftp {

std::shared_ptr<SessionWindow> SessionWindow::of(const SftpSession& s) {
    struct Registry {
        std::mutex m;
        std::map<const SftpSession*, std::weak_ptr<SessionWindow>> all;
    };
    static auto* registry = new Registry;  // never destroyed: transfers may outlive static teardown
    std::lock_guard g(registry->m);
    auto& all = registry->all;
    std::erase_if(all, [](const auto& e) { return e.second.expired(); });
    auto& entry = all[&s];
    auto w = entry.lock();
    if (!w) entry = w = std::make_shared<SessionWindow>();
    return w;
}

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
