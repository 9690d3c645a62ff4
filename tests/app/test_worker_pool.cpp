/*
 * Drives the pool with eight blocked jobs plus a quick one, which must get a ninth thread, then
 * with fifty jobs in turn, which must share at most two.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "util/worker_pool.hpp"

using namespace std::chrono_literals;

TEST(WorkerPool, SlowJobNeverDelaysAnother) {
    pal::WorkerPool pool;
    std::promise<void> release;
    auto released = release.get_future().share();
    for (int i = 0; i < 8; ++i) pool.post([released] { released.wait(); });  // eight stuck jobs
    std::promise<void> quick;
    auto start = std::chrono::steady_clock::now();
    pool.post([&] { quick.set_value(); });
    ASSERT_EQ(quick.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_GE(pool.thread_count(), 9u);
    release.set_value();
}

TEST(WorkerPool, IdleWorkersAreReused) {
    pal::WorkerPool pool;
    for (int i = 0; i < 50; ++i) {
        std::promise<void> p;
        pool.post([&] { p.set_value(); });
        p.get_future().wait();
        // The future can be ready before the worker has finished the job, so this gives it time to
        // go idle.
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_LE(pool.thread_count(), 2u);
}
