/*
 * Runs posted jobs on detached threads that share one queue, with the queue and the counters
 * guarded by m_; as no thread is joined, the destructor waits for threads_ to reach 0 instead.
 */
#include "util/worker_pool.hpp"

#include <chrono>
#include <thread>

namespace pal {

namespace {
constexpr auto kIdleLifetime = std::chrono::seconds(30);
}

WorkerPool::~WorkerPool() {
    std::unique_lock g(m_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(g, [&] { return threads_ == 0; });
}

void WorkerPool::post(std::function<void()> job) {
    std::lock_guard g(m_);
    jobs_.push_back(std::move(job));
    // A notified worker counts as idle until it holds the lock again, so idle_ is compared with
    // the whole queue: with one idle worker, a second quick post sees 1 < 2 and starts a thread.
    if (idle_ >= jobs_.size()) {
        work_cv_.notify_one();
        return;
    }
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard g(m_);
    return threads_;
}

void WorkerPool::worker_loop() {
    std::unique_lock g(m_);
    for (;;) {
        if (jobs_.empty()) {
            // Looked at only when the queue is empty, so jobs still queued at shutdown are run
            // first.
            if (stopping_) break;
            ++idle_;
            bool woke = work_cv_.wait_for(g, kIdleLifetime, [&] { return !jobs_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        g.unlock();
        job();
        job = nullptr;  // destroy captures outside the lock
        g.lock();
    }
    --threads_;
    // Notified with the lock held, so the destructor cannot wake and destroy done_cv_ during this
    // call.
    done_cv_.notify_all();
}

}  // namespace pal
