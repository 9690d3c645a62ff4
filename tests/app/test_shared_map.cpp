#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/shared_map.hpp"

using namespace pal;
using namespace std::chrono_literals;

TEST(SharedMap, ReadersShareAndWriterExcludes) {
    SharedMap<std::string, int> m;
    m.write()->emplace("a", 1);
    auto r1 = m.read();
    auto r2 = m.read();  // a second reader does not wait for the first
    EXPECT_EQ(r1->at("a"), 1);
    EXPECT_EQ(r2->size(), 1u);
}

// A waiting writer holds back readers that come after it, so a steady stream of
// lookups cannot starve an insert.
TEST(SharedMap, WaitingWriterIsNotStarvedByLaterReaders) {
    SharedMap<std::string, int> m;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 6; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                auto g = m.read();
                ++reads;
                std::this_thread::sleep_for(2ms);  // overlapping readers: never a gap
            }
        });
    }
    while (reads < 20) std::this_thread::sleep_for(1ms);
    auto start = std::chrono::steady_clock::now();
    m.write()->emplace("x", 1);
    auto waited = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_LT(waited, 1s);
    EXPECT_EQ(m.read()->count("x"), 1u);
}

TEST(SharedMap, ReaderAfterWaitingWriterSeesTheWrite) {
    SharedMap<std::string, int> m;
    auto first = std::make_unique<SharedMap<std::string, int>::ReadGuard>(m.read());
    std::thread writer([&] { m.write()->emplace("k", 7); });
    std::this_thread::sleep_for(50ms);  // writer now queued behind the first reader
    std::atomic<int> seen{-1};
    std::thread reader([&] {
        auto g = m.read();
        seen = g->count("k") ? g->at("k") : 0;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen, -1);  // the later reader waits behind the writer
    first.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(seen, 7);
}
