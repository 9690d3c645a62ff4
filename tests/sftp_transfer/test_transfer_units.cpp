// What needs no server: the per-host cancel generation, the local names that the
// download and clipboard commands derive from a path, how a failed upload judges
// the room the server says it has left, the bytes a transfer keeps in flight on a
// link of a given speed, and when a session's requests time out.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "commands/sftp/transfer_names.hpp"
#include "connection/sftp/cancel.hpp"
#include "connection/sftp/deadlines.hpp"
#include "connection/sftp/request_window.hpp"
#include "connection/sftp/upload_parts.hpp"

namespace pal::sftp {
namespace {

TEST(CancelToken, OneCancelStopsEveryRunningUploadAndNoLaterOne) {
    auto host = std::make_shared<CancelGeneration>();
    CancelToken first(host), second(host);
    EXPECT_FALSE(first.cancelled());
    host->cancel();
    // An upload that starts after the cancel runs on, and does not clear it for the others.
    CancelToken later(host);
    EXPECT_TRUE(first.cancelled());
    EXPECT_TRUE(second.cancelled());
    EXPECT_FALSE(later.cancelled());
    host->cancel();
    EXPECT_TRUE(later.cancelled());
    EXPECT_TRUE(first.cancelled());  // stays stopped

    CancelToken other_host(std::make_shared<CancelGeneration>());
    EXPECT_FALSE(other_host.cancelled());
    EXPECT_FALSE(CancelToken{}.cancelled());
}

TEST(TransferNames, LastComponentOfAPath) {
    struct Case {
        const char* path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"/srv/app/report.txt", "report.txt"},
        {"report.txt", "report.txt"},
        {"/srv/app/", "app"},
        {"dir\\sub\\file.bin", "file.bin"},
        {"a/./", "a"},
        {"../b", "b"},
        {"/", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"/srv/..", std::nullopt},
        {"//", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(last_path_component(c.path), c.name) << c.path;
    EXPECT_EQ(last_path_component("/x/caf\xc3\xa9\xff"), "caf\xc3\xa9\xef\xbf\xbd");
}

TEST(UploadFailure, RoomLeftIsJudgedInWholeBlocks) {
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    struct Case {
        FsSpace space;  // block size, fragment size, blocks, free, available
        std::uint64_t still_to_write;
        bool too_little;
    };
    const Case cases[] = {
        {{4096, 4096, 2048, 10, 10}, 40960, false},
        {{4096, 4096, 2048, 10, 10}, 40961, true},  // a part of a block takes a whole one
        {{4096, 4096, 2048, 10, 0}, 0, true},       // nothing left for us, whatever is free
        {{4096, 4096, 2048, 10, 10}, 0, false},
        {{4096, 0, 2048, 1, 1}, 4097, true},        // without a fragment size the block size counts
        {{0, 0, 0, 0, 5}, kMax, false},             // counts in no unit say nothing
        {{kMax, kMax, kMax, kMax, kMax}, kMax, false},
        {{1, 1, kMax, kMax, kMax - 1}, kMax, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(too_little_space(c.space, c.still_to_write), c.too_little)
            << c.space.fragment_size << " " << c.space.available << " " << c.still_to_write;
}

// A transfer over a link that carries `rate` bytes a second after a round trip of
// `rtt`, on a simulated clock: what it keeps in flight once settled, and what it moves.
struct LinkRun {
    std::uint64_t most_inflight = 0;  // in the second half of the run
    double bytes_per_second = 0;      // likewise
    std::size_t last_request = 0;
};
LinkRun run_over_link(double rate, std::chrono::milliseconds rtt, std::chrono::seconds length) {
    using clock = InflightBudget::clock;
    const std::size_t max_request = 255 * 1024;
    InflightBudget budget(max_request);
    const auto t0 = clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    auto link_free = t0;  // when the link has carried everything sent so far
    std::deque<std::pair<clock::time_point, std::size_t>> inflight;  // answer time, bytes
    std::uint64_t in_flight = 0, moved_late = 0;
    LinkRun run;
    const auto half = t0 + length / 2, end = t0 + length;
    while (now < end) {
        while (budget.has_room(in_flight)) {
            const std::size_t n = budget.request_size();
            budget.sent(now);
            link_free = std::max(link_free, now) +
                        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(n / rate));
            inflight.emplace_back(link_free + rtt, n);
            in_flight += n;
            run.last_request = n;
        }
        if (now >= half) run.most_inflight = std::max(run.most_inflight, in_flight);
        now = std::max(now, inflight.front().first);
        budget.answered(inflight.front().second, now);
        if (now >= half) moved_late += inflight.front().second;
        in_flight -= inflight.front().second;
        inflight.pop_front();
    }
    run.bytes_per_second = static_cast<double>(moved_late) / std::chrono::duration<double>(end - half).count();
    return run;
}

TEST(InflightBudget, FollowsTheLinkAndKeepsItFull) {
    // A slow link: about a second of it in flight, in requests smaller than the largest,
    // and the link still busy nearly all the time.
    auto slow = run_over_link(150e3, std::chrono::milliseconds(1), std::chrono::seconds(60));
    EXPECT_LE(slow.most_inflight, 300u * 1000);
    EXPECT_LT(slow.last_request, 255u * 1024);
    EXPECT_GT(slow.bytes_per_second, 0.9 * 150e3);
    // Slower than one request a second: one request at a time, never none.
    auto crawl = run_over_link(20e3, std::chrono::milliseconds(1), std::chrono::seconds(60));
    EXPECT_LE(crawl.most_inflight, 64u * 1024);
    EXPECT_GT(crawl.bytes_per_second, 0.8 * 20e3);
    // A fast link with a long round trip fills the largest window.
    auto far = run_over_link(200e6, std::chrono::milliseconds(50), std::chrono::seconds(5));
    EXPECT_GT(far.most_inflight, InflightBudget::kMaxBytes - 255u * 1024);
    EXPECT_EQ(far.last_request, 255u * 1024);
}

TEST(InflightBudget, OneRequestAlwaysFits) {
    InflightBudget b(64 * 1024);
    const auto t0 = InflightBudget::clock::time_point{} + std::chrono::hours(1);
    b.sent(t0);
    b.answered(1, t0 + std::chrono::seconds(100));  // next to nothing moved
    EXPECT_TRUE(b.has_room(0));
    EXPECT_FALSE(b.has_room(1));
    EXPECT_GT(b.request_size(), 0u);
}

class Deadlines : public ::testing::Test {
protected:
    using clock = RequestDeadlines::clock;
    static clock::time_point at(double s) {
        return clock::time_point{} + std::chrono::hours(1) +
               std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(s));
    }
    std::vector<std::uint32_t> overdue(double s, std::uint64_t sent) { return d.take_overdue(at(s), sent); }
    double next_due_s() const {
        return std::chrono::duration<double>(d.next_due().value() - at(0)).count();
    }
    RequestDeadlines d{std::chrono::seconds(10)};
    using Ids = std::vector<std::uint32_t>;
};

TEST_F(Deadlines, OnlyTheServersSilenceAfterSendingCounts) {
    d.placed(1, 100);
    d.placed(2, 200);
    // Request 2 waits behind 1 in our queue for a minute: no time of its counts.
    EXPECT_EQ(overdue(0, 100), Ids{});
    d.heard(at(9));
    EXPECT_EQ(overdue(9, 100), Ids{});
    d.forget(1);  // answered
    d.heard(at(60));
    EXPECT_EQ(overdue(60, 100), Ids{});
    EXPECT_EQ(overdue(61, 200), Ids{});  // on the wire from here
    // Bytes keep arriving (other requests' answers): the server is alive.
    d.heard(at(70));
    EXPECT_EQ(overdue(75, 200), Ids{});
    EXPECT_EQ(overdue(79.9, 200), Ids{});
    EXPECT_EQ(overdue(80.1, 200), Ids{2});
    EXPECT_EQ(overdue(200, 200), Ids{});  // gone once timed out
}

TEST_F(Deadlines, RequestsBehindFlushesWaitForTheLatestOfThem) {
    d.placed(1, 100, std::chrono::seconds(60));  // a flush of 60 MiB
    d.placed(2, 200, std::chrono::seconds(5));   // a second flush, of less
    d.placed(3, 300);                            // a plain request behind both
    d.placed(4, 400);                            // still queued
    EXPECT_EQ(overdue(0, 300), Ids{});
    EXPECT_EQ(next_due_s(), 70.0);
    EXPECT_EQ(overdue(30, 300), Ids{});
    EXPECT_EQ(overdue(69.9, 300), Ids{});
    EXPECT_EQ(overdue(70.1, 300), (Ids{1, 2, 3}));
}

}  // namespace
}  // namespace pal::sftp
