#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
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

// True once thread `tid` of this process is asleep: a thread below blocks only in the lock.
bool asleep(const std::atomic<pid_t>& tid) {
    if (tid == 0) return false;
    std::ifstream in("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto name_end = stat.rfind(')');  // the state follows the name in parentheses
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'S';
}

bool eventually(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; !done();) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(SharedMap, ReaderAfterWaitingWriterSeesTheWrite) {
    SharedMap<std::string, int> m;
    auto first = std::make_unique<SharedMap<std::string, int>::ReadGuard>(m.read());
    std::atomic<pid_t> writer_tid{0}, reader_tid{0};
    std::thread writer([&] {
        writer_tid = ::gettid();
        m.write()->emplace("k", 7);
    });
    ASSERT_TRUE(eventually([&] { return asleep(writer_tid); })) << "the writer should queue behind the first reader";
    std::atomic<int> seen{-1};
    std::thread reader([&] {
        reader_tid = ::gettid();
        auto g = m.read();
        seen = g->count("k") ? g->at("k") : 0;
    });
    // Were it not held back, the reader would finish (and its thread be gone) instead.
    EXPECT_TRUE(eventually([&] { return asleep(reader_tid); })) << "the later reader should wait behind the writer";
    EXPECT_EQ(seen, -1);
    first.reset();
    writer.join();
    reader.join();
    EXPECT_EQ(seen, 7);
}
