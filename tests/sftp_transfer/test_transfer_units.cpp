// What needs no server: the per-host cancel generation, the local names that the
// download and clipboard commands derive from a path, and how a failed upload judges
// the room the server says it has left.
#include <gtest/gtest.h>

#include "commands/sftp/transfer_names.hpp"
#include "connection/sftp/cancel.hpp"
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

}  // namespace
}  // namespace pal::sftp
