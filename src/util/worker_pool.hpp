#pragma once
// An elastic pool: idle workers are reused, a new worker starts whenever all are
// busy, and a worker idle for a while ends. A slow job never delays another one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pal {

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Waits for every queued and running job.
    ~WorkerPool();

    void post(std::function<void()> job);

    std::size_t thread_count() const;

private:
    void worker_loop();

    mutable std::mutex m_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::function<void()>> jobs_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace pal
