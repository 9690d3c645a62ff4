// Transfers over a slow link: the suite's OpenSSH server behind a relay that carries a
// fixed rate each way while the server itself answers at once. A healthy transfer
// takes as long as the link needs and succeeds; a cancel and a listing beside it do
// not wait for the transfer's bytes.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "ssh/ssh_test_env.hpp"
#include "support/files.hpp"
#include "support/link_relay.hpp"

namespace pal::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string random_bytes_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

class SlowLink : public ::testing::Test {
protected:
    void SetUp() override {
        sshd_ = SshdServer::shared();
        if (!sshd_) GTEST_SKIP() << SshdServer::skip_reason();
        register_sftp_transfer_commands(app_.dispatcher);
        register_sftp_session_commands(app_.dispatcher);
        register_sftp_io_commands(app_.dispatcher);
        remote_ = fs::path(remote_dir_.path());
        local_ = fs::path(local_dir_.path());
    }
    // A saved host reached through a relay of `rate` bytes a second each way.
    void link(std::uint64_t rate) {
        relay_ = std::make_unique<LinkRelay>(sshd_->port(), rate);
        host_ = key_host(*sshd_);
        host_.port = relay_->port();
        ASSERT_TRUE(app_.state.store->save_host(host_));
    }
    std::string host_id() const { return host_.id.to_string(); }
    Reply upload_path(const fs::path& local, const std::string& remote) {
        return app_.call("sftp_upload_path", {{"hostId", host_id()}, {"localPath", local.string()}, {"path", remote}});
    }
    std::string rpath(const std::string& name) const { return (remote_ / name).string(); }
    // Bytes of `name`.part on the server so far (0 while there is none).
    std::uintmax_t part_size(const std::string& name) const {
        std::error_code ec;
        auto n = fs::file_size(remote_ / (name + ".part"), ec);
        return ec ? 0 : n;
    }

    SshdServer* sshd_ = nullptr;
    std::unique_ptr<LinkRelay> relay_;
    config::HostConfig host_;
    SshApp app_;
    TempDir remote_dir_, local_dir_;
    fs::path remote_, local_;
};

TEST_F(SlowLink, EightMebibytesUpAndDownAt150KBPerSecondComplete) {
    link(150 * 1000);
    auto data = random_bytes_text(8u << 20, 7);
    spit(local_ / "x.bin", data);
    auto up = upload_path(local_ / "x.bin", rpath("x.bin"));
    ASSERT_TRUE(up.ok) << up.body;
    EXPECT_EQ(slurp(remote_ / "x.bin"), data);
    EXPECT_EQ(names_in(remote_), (std::vector<std::string>{"x.bin"}));

    app_.host.save_path = local_ / "back.bin";
    auto down = app_.call("sftp_download", {{"hostId", host_id()}, {"path", rpath("x.bin")}});
    ASSERT_TRUE(down.ok) << down.body;
    EXPECT_EQ(slurp(local_ / "back.bin"), data);
}

TEST_F(SlowLink, BesideASlowUploadAListingAnswersAndACancelStopsIt) {
    link(150 * 1000);
    spit(local_ / "x.bin", random_bytes_text(8u << 20, 8));
    spit(remote_ / "other.txt", "listed");
    const auto start = Clock::now();
    auto upload = std::async(std::launch::async, [&] { return upload_path(local_ / "x.bin", rpath("x.bin")); });
    // Well into the upload: its first bytes have landed and eight seconds have passed.
    while (part_size("x.bin") == 0 || Clock::now() - start < 8s) {
        ASSERT_EQ(upload.wait_for(20ms), std::future_status::timeout) << upload.get().body;
    }

    auto t = Clock::now();
    auto listing = app_.call("sftp_list_files", {{"hostId", host_id()}, {"path", remote_.string()}});
    const auto listed_in = Clock::now() - t;
    ASSERT_TRUE(listing.ok) << listing.body;
    EXPECT_NE(listing.body.find("other.txt"), std::string::npos);
    EXPECT_LT(listed_in, 3s);

    t = Clock::now();
    EXPECT_TRUE(app_.call("cancel_sftp_transfer", {{"hostId", host_id()}}).ok);
    auto answer = upload.get();
    const auto cancelled_in = Clock::now() - t;
    EXPECT_EQ(answer.body, "Cancelled by user");
    EXPECT_LT(cancelled_in, 2s);
    EXPECT_EQ(names_in(remote_), (std::vector<std::string>{"other.txt"}));  // no x.bin.part left
}

TEST_F(SlowLink, TenUploadsAtOnceAt1MBPerSecondAllComplete) {
    link(1000 * 1000);
    constexpr int kUploads = 10;
    std::vector<std::string> data;
    for (int i = 0; i < kUploads; ++i) {
        data.push_back(random_bytes_text(4u << 20, 100 + i));
        spit(local_ / ("f" + std::to_string(i)), data.back());
    }
    std::vector<std::future<Reply>> uploads;
    for (int i = 0; i < kUploads; ++i)
        uploads.push_back(std::async(std::launch::async, [&, i] {
            return upload_path(local_ / ("f" + std::to_string(i)), rpath("f" + std::to_string(i)));
        }));
    for (int i = 0; i < kUploads; ++i) {
        auto r = uploads[i].get();
        EXPECT_TRUE(r.ok) << i << ": " << r.body;
    }
    for (int i = 0; i < kUploads; ++i) EXPECT_EQ(slurp(remote_ / ("f" + std::to_string(i))), data[i]) << i;
    EXPECT_EQ(names_in(remote_).size(), static_cast<std::size_t>(kUploads));  // no temporary file left
}

}  // namespace
}  // namespace pal::testing
