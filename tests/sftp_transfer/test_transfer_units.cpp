// What needs no server: the per-host cancel generation and the local names that the
// download and clipboard commands derive from a path.
#include <gtest/gtest.h>

#include "commands/sftp/transfer_names.hpp"
#include "connection/sftp/cancel.hpp"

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

}  // namespace
}  // namespace pal::sftp
