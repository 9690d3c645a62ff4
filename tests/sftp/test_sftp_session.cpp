// The SFTP client against a real OpenSSH server: files and folders through a
// session handle, host-id resolution, the registry commands, connection reuse and
// the channel budget.
#include <gtest/gtest.h>

#include <thread>

#include "connection/sftp/session.hpp"
#include "sftp_test_env.hpp"

namespace pal::testing {
namespace {

using sftp::Status;

TEST(SftpClient, ListsStatsWritesAndReadsFiles) {
    PAL_REQUIRE_SSHD(sshd);
    SftpTestApp app;
    const auto host_id = app.save_host(*sshd);
    TempDir remote;
    const std::string dir = remote.path().string();

    auto h = sftp::get_or_create_sftp_session(app.state, host_id);
    ASSERT_TRUE(h) << h.error().text();
    auto& s = h->session();
    EXPECT_EQ(s.max_read_size(), 261120u);  // OpenSSH's limits, asked for at the start
    EXPECT_TRUE(s.has_fsync());
    EXPECT_TRUE(s.has_posix_rename());

    ASSERT_TRUE(s.mkdir(dir + "/sub"));
    // A file larger than one request, written in one call.
    std::string content(700000, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    {
        auto f = s.open(dir + "/sub/data.bin", sftp::kOpenCreateTruncate);
        ASSERT_TRUE(f) << f.error().text;
        ASSERT_TRUE(s.write(*f, 0, as_bytes(content)));
        ASSERT_TRUE(s.fsync(*f));
        ASSERT_TRUE(s.close(*f));
    }
    EXPECT_EQ(read_local(remote.path() / "sub/data.bin"), content);

    auto st = s.stat(dir + "/sub/data.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, content.size());
    EXPECT_TRUE(st->is_regular());
    EXPECT_TRUE(s.stat(dir + "/sub")->is_dir());

    // Pipelined reads in any order give the bytes back.
    {
        auto f = s.open(dir + "/sub/data.bin", sftp::kOpenReadOnly);
        ASSERT_TRUE(f);
        std::vector<std::future<sftp::SftpResult<std::vector<std::uint8_t>>>> parts;
        const std::uint32_t chunk = 32768;
        for (std::uint64_t off = 0; off < content.size(); off += chunk) parts.push_back(s.read_async(*f, off, chunk));
        std::string back;
        for (auto& p : parts) {
            auto r = p.get();
            ASSERT_TRUE(r) << r.error().text;
            back.append(r->begin(), r->end());
        }
        EXPECT_EQ(back, content);
        auto eof = s.read(*f, content.size(), chunk);
        ASSERT_TRUE(eof);
        EXPECT_TRUE(eof->empty());
        EXPECT_TRUE(s.close(*f));
    }

    // Create-new refuses an existing file and leaves it untouched.
    auto again = s.open(dir + "/sub/data.bin", sftp::kOpenCreateNew);
    ASSERT_FALSE(again);
    EXPECT_EQ(read_local(remote.path() / "sub/data.bin").size(), content.size());

    for (int i = 0; i < 250; ++i) write_local(remote.path() / ("f" + std::to_string(i)), "x");
    auto list = s.list_dir(dir);
    ASSERT_TRUE(list) << list.error().text;
    EXPECT_EQ(list->size(), 251u);  // "." and ".." left out
    for (const auto& e : *list) EXPECT_TRUE(e.name != "." && e.name != "..");

    ASSERT_TRUE(s.rename(dir + "/f0", dir + "/renamed"));
    EXPECT_TRUE(std::filesystem::exists(remote.path() / "renamed"));
    // Plain v3 rename refuses an existing target; the OpenSSH extension replaces it.
    EXPECT_FALSE(s.rename(dir + "/f1", dir + "/renamed"));
    EXPECT_TRUE(s.posix_rename(dir + "/f1", dir + "/renamed"));
    EXPECT_TRUE(s.remove(dir + "/renamed"));
    EXPECT_TRUE(s.remove(dir + "/sub/data.bin"));
    EXPECT_TRUE(s.rmdir(dir + "/sub"));

    auto missing = s.stat(dir + "/nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, Status::NoSuchFile);
    EXPECT_EQ(missing.error().text, "No such file");
    auto missing_dir = s.list_dir(dir + "/nothing-here");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().text, "No such file");
    EXPECT_GT(s.requests_sent(), 20u);
}

}  // namespace
}  // namespace pal::testing
