// The transfer engine and its commands against a real OpenSSH server on 127.0.0.1.
// The server runs as this account on this machine, so the remote files are checked
// on the local disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <random>
#include <span>
#include <thread>

#include "app/sftp_sources.hpp"
#include "connection/sftp/cancel.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/request_window.hpp"
#include "connection/sftp/transfer.hpp"
#include "ssh/ssh_test_env.hpp"
#include "support/files.hpp"
#include "support/small_disk.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

namespace pal::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string random_bytes_text(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}
// A large file of zeros without writing it (a hole): quick to make, real bytes to send.
void sparse_file(const fs::path& p, std::uintmax_t size) {
    spit(p, "");
    fs::resize_file(p, size);
}

class SftpTransfer : public ::testing::Test {
protected:
    void SetUp() override {
        sshd_ = SshdServer::shared();
        if (!sshd_) GTEST_SKIP() << SshdServer::skip_reason();
        // The clipboard step arms the paste hook; with no display it cannot grab the
        // shared test display's Alt+click from the paste hook's own tests.
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        register_sftp_transfer_commands(app_.dispatcher);
        register_sftp_session_commands(app_.dispatcher);
        host_ = key_host(*sshd_);
        ASSERT_TRUE(app_.state.store->save_host(host_));
        remote_ = fs::path(remote_dir_.path());
        local_ = fs::path(local_dir_.path());
    }
    std::string host_id() const { return host_.id.to_string(); }
    Reply upload_path(const fs::path& local, const std::string& remote, const std::string& host = {}) {
        return app_.call("sftp_upload_path",
                         {{"hostId", host.empty() ? host_id() : host}, {"localPath", local.string()}, {"path", remote}});
    }
    Reply write_binary(const std::string& remote, std::string_view data, const std::string& host = {}) {
        return app_.call("sftp_write_binary", {{"hostId", host.empty() ? host_id() : host},
                                               {"path", remote},
                                               {"base64Data", base64_encode(data)}});
    }
    std::string rpath(const std::string& name) const { return (remote_ / name).string(); }

    SshdServer* sshd_ = nullptr;
    config::HostConfig host_;
    SshApp app_;
    TempDir remote_dir_, local_dir_;
    fs::path remote_, local_;
};

TEST_F(SftpTransfer, UploadsLandByteForByteAndLeaveNoTemporaryName) {
    auto data = random_bytes_text(3 * 1024 * 1024 + 17, 1);  // many windows and a short last chunk
    spit(local_ / "src.bin", data);
    auto r = upload_path(local_ / "src.bin", rpath("sub/dir/a.bin"));  // parents are made
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(slurp(remote_ / "sub/dir/a.bin"), data);

    // Over an existing target, and an empty file; nothing but the targets remains.
    spit(local_ / "empty", "");
    ASSERT_TRUE(upload_path(local_ / "empty", rpath("sub/dir/a.bin")).ok);
    EXPECT_EQ(slurp(remote_ / "sub/dir/a.bin"), "");
    ASSERT_TRUE(write_binary(rpath("b.txt"), "hello").ok);
    EXPECT_EQ(slurp(remote_ / "b.txt"), "hello");
    EXPECT_EQ(names_in(remote_ / "sub/dir"), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(names_in(remote_), (std::vector<std::string>{"b.txt", "sub"}));

    // LOCAL copies the file.
    ASSERT_TRUE(upload_path(local_ / "src.bin", (local_ / "copy.bin").string(), "LOCAL").ok);
    EXPECT_EQ(slurp(local_ / "copy.bin"), data);
}

TEST_F(SftpTransfer, WriteBinaryBase64AndLocalBranch) {
    const std::string bad[] = {"aGVsbG8", "aGVs\nbG8=", "aGVsbG8-", "data:;base64,aGk=", "aGk==", "aGl="};
    for (const auto& text : bad) {
        auto r = app_.call("sftp_write_binary", {{"hostId", "LOCAL"}, {"path", (local_ / "x").string()}, {"base64Data", text}});
        EXPECT_EQ(r.body, "Invalid Base64") << text;
        auto remote = app_.call("sftp_write_binary", {{"hostId", host_id()}, {"path", rpath("x")}, {"base64Data", text}});
        EXPECT_EQ(remote.body, "Invalid Base64") << text;
    }
    EXPECT_FALSE(fs::exists(local_ / "x"));
    EXPECT_FALSE(fs::exists(remote_ / "x"));

    // Larger than one decoding block, so block edges are crossed.
    auto data = random_bytes_text(3 * 1024 * 1024 + 2, 2);
    auto r = app_.call("sftp_write_binary",
                       {{"hostId", "LOCAL"}, {"path", (local_ / "x").string()}, {"base64Data", base64_encode(data)}});
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(slurp(local_ / "x"), data);
    ASSERT_TRUE(write_binary(rpath("x"), data).ok);
    EXPECT_EQ(slurp(remote_ / "x"), data);
    ASSERT_TRUE(write_binary(rpath("x"), "").ok);
    EXPECT_EQ(slurp(remote_ / "x"), "");

    // Every "bin_" file this process made is gone again.
    auto temp_dir = private_temp_dir();
    ASSERT_TRUE(temp_dir);
    for (const auto& e : fs::directory_iterator(*temp_dir))
        EXPECT_NE(e.path().filename().string().rfind("bin_", 0), 0u) << e.path();

    auto missing = app_.call("sftp_write_binary",
                             {{"hostId", "LOCAL"}, {"path", (local_ / "no/such/x").string()}, {"base64Data", ""}});
    EXPECT_EQ(missing.body, errno_text(ENOENT));
}

TEST_F(SftpTransfer, UsersOwnBakAndPartSurviveAndAFolderTargetIsRefused) {
    spit(remote_ / "X", "old target");
    spit(remote_ / "X.bak", "the user's backup");  // also what a stale backup looks like
    spit(remote_ / "X.part", "the user's part file");
    spit(local_ / "new", "new content");
    auto r = upload_path(local_ / "new", rpath("X"));
    ASSERT_TRUE(r.ok) << r.body;
    EXPECT_EQ(slurp(remote_ / "X"), "new content");
    EXPECT_EQ(slurp(remote_ / "X.bak"), "the user's backup");
    EXPECT_EQ(slurp(remote_ / "X.part"), "the user's part file");
    EXPECT_EQ(names_in(remote_), (std::vector<std::string>{"X", "X.bak", "X.part"}));

    fs::create_directory(remote_ / "folder");
    spit(remote_ / "folder" / "inside", "kept");
    auto f = upload_path(local_ / "new", rpath("folder"));
    EXPECT_EQ(f.body, "Cannot upload onto a folder: " + rpath("folder") + " is a folder");
    EXPECT_EQ(slurp(remote_ / "folder" / "inside"), "kept");
    EXPECT_EQ(names_in(remote_), (std::vector<std::string>{"X", "X.bak", "X.part", "folder"}));
}

TEST_F(SftpTransfer, OnlyRegularFilesAreSent) {
    ASSERT_EQ(::mkfifo((local_ / "fifo").c_str(), 0600), 0);
    for (const std::string& host : {host_id(), std::string("LOCAL")}) {
        auto r = upload_path(local_ / "fifo", host == "LOCAL" ? (local_ / "out").string() : rpath("out"), host);
        EXPECT_EQ(r.body, "Failed to read local: " + (local_ / "fifo").string() + " is not a regular file") << host;
        auto dev = upload_path("/dev/zero", host == "LOCAL" ? (local_ / "out").string() : rpath("out"), host);
        EXPECT_EQ(dev.body, "Failed to read local: /dev/zero is not a regular file") << host;
        auto missing = upload_path(local_ / "missing", rpath("out"), host);
        EXPECT_EQ(missing.body, "Failed to read local: " + errno_text(ENOENT));
    }
    // A link is taken as what it names.
    spit(local_ / "real", "through a link");
    fs::create_symlink(local_ / "real", local_ / "link");
    ASSERT_TRUE(upload_path(local_ / "link", rpath("out")).ok);
    EXPECT_EQ(slurp(remote_ / "out"), "through a link");
    EXPECT_FALSE(fs::is_symlink(remote_ / "out"));
}

TEST_F(SftpTransfer, PathsWithoutSlashAndWithALeadingSlash) {
    // Relative to the server's starting folder (the account's home) and to the root.
    auto home = fs::path(::getenv("HOME") ? ::getenv("HOME") : "/root");
    const std::string name = "paltest-" + Uuid::random_v4().to_string();
    spit(local_ / "f", "data");
    auto rel = upload_path(local_ / "f", name);
    auto abs = upload_path(local_ / "f", "/" + name);
    std::string at_home = slurp(home / name), at_root = slurp(fs::path("/") / name);
    fs::remove(home / name);
    fs::remove(fs::path("/") / name);
    ASSERT_TRUE(rel.ok) << rel.body;
    ASSERT_TRUE(abs.ok) << abs.body;
    EXPECT_EQ(at_home, "data");
    EXPECT_EQ(at_root, "data");
    EXPECT_FALSE(fs::exists(home / (name + ".part")));
    EXPECT_FALSE(fs::exists(fs::path("/") / (name + ".part")));
}

TEST_F(SftpTransfer, CancelBeforeTheStartTouchesNothingRemote) {
    auto session = sftp::get_or_create_sftp_session(sftp_sources(app_.state), host_id());
    ASSERT_TRUE(session) << session.error().text();
    auto generation = std::make_shared<sftp::CancelGeneration>();
    sftp::CancelToken token(generation);
    generation->cancel();
    spit(local_ / "f", "data");
    spit(remote_ / "t", "old");
    auto r = sftp::upload_file_cancellable(session->client(), local_ / "f", rpath("new/t"), token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cancelled by user");
    EXPECT_EQ(names_in(remote_), std::vector<std::string>{"t"});  // not even the parent was made

    // A cancel while nothing runs does not reach a later upload.
    EXPECT_TRUE(app_.call("cancel_sftp_transfer", {{"hostId", host_id()}}).ok);
    ASSERT_TRUE(upload_path(local_ / "f", rpath("t")).ok);
    EXPECT_EQ(slurp(remote_ / "t"), "data");
}

TEST_F(SftpTransfer, CancelStopsEveryRunningUploadOfTheHost) {
    LogCapture logs;
    // Nothing registered yet: no record.
    EXPECT_EQ(app_.call("cancel_sftp_transfer", {{"hostId", "never-used"}}).body, "null");
    EXPECT_EQ(logs.count("Cancellation requested"), 0u);

    constexpr int kUploads = 10;
    // In memory where possible: on a busy disk, write-back stalls would hold the
    // queued writes of ten uploads past their time limit before the cancel is seen.
    std::string shm_template = "/dev/shm/paltest-XXXXXX";
    if (fs::is_directory("/dev/shm") && ::mkdtemp(shm_template.data())) remote_ = shm_template;
    struct RemoveAfter {
        fs::path p;
        ~RemoveAfter() {
            std::error_code ec;
            if (p.string().rfind("/dev/shm/", 0) == 0) fs::remove_all(p, ec);
        }
    } remove_after{remote_};
    sparse_file(local_ / "big", 256ull << 20);
    for (int i = 0; i < kUploads; ++i) spit(remote_ / ("t" + std::to_string(i)), "old");
    std::vector<std::thread> threads;
    std::vector<std::string> answers(kUploads);
    std::atomic<int> started{0};
    for (int i = 0; i < kUploads; ++i)
        threads.emplace_back([&, i] {
            ++started;
            answers[i] = upload_path(local_ / "big", rpath("t" + std::to_string(i))).body;
        });
    // Wait until the uploads are writing, then cancel once.
    auto parts = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(remote_))
            if (e.path().extension() == ".part" && fs::file_size(e.path()) > (1 << 20)) ++n;
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (parts() < 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(started.load(), kUploads);
    EXPECT_TRUE(app_.call("cancel_sftp_transfer", {{"hostId", host_id()}}).ok);
    for (auto& t : threads) t.join();
    for (int i = 0; i < kUploads; ++i) {
        EXPECT_EQ(answers[i], "Cancelled by user") << i;
        EXPECT_EQ(slurp(remote_ / ("t" + std::to_string(i))), "old");
    }
    EXPECT_EQ(names_in(remote_).size(), static_cast<std::size_t>(kUploads));  // no temporary file left
    EXPECT_EQ(logs.count("palisandrix::commands::app_cmds Cancellation requested for host " + host_id()), 1u);

    // The next upload runs to its end.
    spit(local_ / "small", "after");
    ASSERT_TRUE(upload_path(local_ / "small", rpath("t0")).ok);
    EXPECT_EQ(slurp(remote_ / "t0"), "after");
}

// A full disk: the server answers the writes with a plain failure. The answer says
// why, the temporary file goes again (so the room comes back), and the target, and
// the user's own file under the temporary name, keep their bytes.
TEST_F(SftpTransfer, OnAFullDiskAnUploadSaysSoAndLeavesNothingOfOurs) {
    std::string why;
    auto disk = SmallDisk::mount(8, why);
    if (!disk) GTEST_SKIP() << why;
    const fs::path d = disk->path();
    sparse_file(local_ / "big", 20'000'000);
    spit(d / "keep.bin", "the old bytes");
    const std::uint64_t room = disk->free_bytes();
    for (bool users_part : {false, true}) {
        SCOPED_TRACE(users_part ? "beside the user's own keep.bin.part" : "under the usual temporary name");
        if (users_part) spit(d / "keep.bin.part", "the user's part file");
        auto r = upload_path(local_ / "big", (d / "keep.bin").string());
        EXPECT_EQ(r.body, "No space left on the server");
        EXPECT_EQ(slurp(d / "keep.bin"), "the old bytes");
        const std::vector<std::string> left = {"keep.bin", "keep.bin.part"};
        EXPECT_EQ(names_in(d), std::vector<std::string>(left.begin(), left.begin() + (users_part ? 2 : 1)));
        EXPECT_GE(disk->free_bytes() + 4096, room);
    }
    EXPECT_EQ(slurp(d / "keep.bin.part"), "the user's part file");
}

// Files dropped together go up at once, each its own upload: with the disk all but
// full every one fails, says why, and leaves nothing of its own.
TEST_F(SftpTransfer, DroppedFilesOnAFullDiskLeaveNothingOfOurs) {
    std::string why;
    auto disk = SmallDisk::mount(8, why);
    if (!disk) GTEST_SKIP() << why;
    const fs::path d = disk->path();
    constexpr int kFiles = 4;
    spit(d / "f0", "the old bytes");
    for (int i = 0; i < kFiles; ++i) spit(local_ / ("f" + std::to_string(i)), random_bytes_text(1 << 20, 10 + i));
    ASSERT_TRUE(disk->fill_leaving(64 << 10));
    std::vector<std::string> answers(kFiles);
    {
        std::vector<std::jthread> uploads;
        for (int i = 0; i < kFiles; ++i)
            uploads.emplace_back([&, i] {
                const std::string name = "f" + std::to_string(i);
                answers[i] = upload_path(local_ / name, (d / name).string()).body;
            });
    }
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(answers[i], "No space left on the server") << i;
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"f0", "filler"}));
    EXPECT_EQ(slurp(d / "f0"), "the old bytes");
}

// A series of uploads (a sync plan) sends the next small files ahead while one
// finishes. Where the disk runs full part-way, the series stops at the file that did
// not fit, says why, and of the files sent ahead of it nothing is left either.
TEST_F(SftpTransfer, AnUploadSeriesThatRunsOutOfRoomLeavesNothingOfOurs) {
    std::string why;
    auto disk = SmallDisk::mount(8, why);
    if (!disk) GTEST_SKIP() << why;
    const fs::path d = disk->path();
    const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::vector<sftp::UploadSeries::Item> items;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto local = local_ / names[i];
        spit(local, random_bytes_text(200 << 10, 20 + static_cast<unsigned>(i)));
        sftp::Attrs times;
        times.atime = times.mtime = 1'700'000'000;
        items.push_back({local, (d / names[i]).string(), times, 200 << 10});
    }
    spit(d / "f.part", "the user's part file");  // f goes in its turn, to a name of its own
    spit(d / "h", "the old bytes");
    // Room for three and a bit: a on its own, then b, c and d sent ahead on the same
    // channel, so the server writes them in that order and d is the one that fails.
    ASSERT_TRUE(disk->fill_leaving(700 << 10));

    std::size_t failed_at = items.size();
    std::string answer;
    {
        auto session = sftp::get_or_create_sftp_session(sftp_sources(app_.state), host_id());
        ASSERT_TRUE(session) << session.error().text();
        sftp::UploadSeries series(session->client());
        for (std::size_t i = 0; i < items.size() && failed_at == items.size(); ++i)
            if (auto r = series.upload(items[i], std::span(items).subspan(i + 1)); !r) {
                failed_at = i;
                answer = r.error().text();
            }
    }
    EXPECT_EQ(failed_at, 3u);
    EXPECT_EQ(answer, "No space left on the server");
    std::vector<std::string> expected = {"f.part", "filler", "h"};
    for (std::size_t i = 0; i < failed_at; ++i) {
        EXPECT_EQ(slurp(d / names[i]), slurp(items[i].local)) << names[i];
        expected.push_back(names[i]);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(d), expected);
    EXPECT_EQ(slurp(d / "f.part"), "the user's part file");
    EXPECT_EQ(slurp(d / "h"), "the old bytes");
}

TEST_F(SftpTransfer, DownloadReplacesOnlyOnSuccess) {
    auto session = sftp::get_or_create_sftp_session(sftp_sources(app_.state), host_id());
    ASSERT_TRUE(session) << session.error().text();
    auto& client = session->client();
    auto data = random_bytes_text(5 * 1024 * 1024 + 3, 3);
    spit(remote_ / "r.bin", data);
    spit(local_ / "old", "the user's older copy");

    // A missing remote file: nothing local is made or changed.
    auto missing = sftp::download_file(client, rpath("missing"), local_ / "old");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("Failed to open remote file: ", 0), 0u) << missing.error().text();
    // A read that fails after the open (a folder opens, then its reads fail).
    fs::create_directory(remote_ / "dir");
    auto midway = sftp::download_file(client, rpath("dir"), local_ / "old");
    ASSERT_FALSE(midway);
    EXPECT_EQ(slurp(local_ / "old"), "the user's older copy");
    EXPECT_EQ(names_in(local_), std::vector<std::string>{"old"});

    ASSERT_TRUE(sftp::download_file(client, rpath("r.bin"), local_ / "old"));
    EXPECT_EQ(slurp(local_ / "old"), data);
    ASSERT_TRUE(sftp::download_file(client, rpath("r.bin"), local_ / "new"));
    EXPECT_EQ(slurp(local_ / "new"), data);
    spit(remote_ / "empty", "");
    ASSERT_TRUE(sftp::download_file(client, rpath("empty"), local_ / "new"));
    EXPECT_EQ(slurp(local_ / "new"), "");
    EXPECT_EQ(names_in(local_), (std::vector<std::string>{"new", "old"}));
}

// Every transfer on a session takes its requests from that session's one window, and
// only from that one: with the window all taken a download waits, one on another
// session goes ahead, and the first goes on once slots come back.
TEST_F(SftpTransfer, TransfersShareTheirSessionsWindowOnly) {
    auto data = random_bytes_text(1024 * 1024 + 5, 4);
    spit(remote_ / "w.bin", data);
    auto first = sftp::get_or_create_sftp_session(sftp_sources(app_.state), host_id());
    ASSERT_TRUE(first) << first.error().text();
    auto other_id = app_.call("sftp_open_session", {{"hostId", host_id()}});
    ASSERT_TRUE(other_id.ok) << other_id.body;
    const auto other_key = Json::parse(other_id.body).get<std::string>();
    auto other = sftp::get_or_create_sftp_session(sftp_sources(app_.state), other_key);
    ASSERT_TRUE(other) << other.error().text();

    std::vector<sftp::Slot> held;
    for (std::size_t i = 0; i < sftp::kWindow; ++i)
        held.push_back(sftp::next_slot(first->session().request_window(), false));
    auto waiting = std::async(std::launch::async, [&] {
        return sftp::download_file(first->client(), rpath("w.bin"), local_ / "first");
    });
    auto beside = std::async(std::launch::async, [&] {
        return sftp::download_file(other->client(), rpath("w.bin"), local_ / "other");
    });
    const bool beside_done = beside.wait_for(20s) == std::future_status::ready;
    const bool waited = waiting.wait_for(300ms) == std::future_status::timeout;
    held.clear();
    ASSERT_TRUE(beside_done);
    EXPECT_TRUE(beside.get());
    EXPECT_TRUE(waited);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(slurp(local_ / "first"), data);
    EXPECT_EQ(slurp(local_ / "other"), data);
}

TEST_F(SftpTransfer, DownloadAndClipboardCommands) {
    spit(remote_ / "report.txt", "report");
    // Cancelled dialog: null, and no connection is needed.
    app_.host.save_path = std::nullopt;
    EXPECT_EQ(app_.call("sftp_download", {{"hostId", "no-such-host"}, {"path", "/"}}).body, "null");
    app_.host.save_path = local_ / "saved.txt";
    ASSERT_TRUE(app_.call("sftp_download", {{"hostId", host_id()}, {"path", rpath("report.txt")}}).ok);
    EXPECT_EQ(slurp(local_ / "saved.txt"), "report");
    ASSERT_TRUE(app_.call("sftp_download", {{"hostId", "LOCAL"}, {"path", (remote_ / "report.txt").string()}}).ok);
    EXPECT_EQ(app_.host.dialog_requests, (std::vector<std::string>{"dl", "report.txt", "report.txt"}));

    ASSERT_TRUE(app_.call("sftp_to_clipboard", {{"hostId", host_id()}, {"path", rpath("report.txt")}}).ok);
    ASSERT_EQ(app_.host.clipboard_files.size(), 1u);
    auto copied = app_.host.clipboard_files[0];
    EXPECT_EQ(copied.filename(), "report.txt");
    EXPECT_EQ(slurp(copied), "report");
    struct stat st{};
    ASSERT_EQ(::stat(copied.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // our private folder, not the shared /tmp
    auto failed = app_.call("sftp_to_clipboard", {{"hostId", host_id()}, {"path", rpath("missing")}});
    EXPECT_EQ(failed.body.rfind("Download failed: Failed to open remote file: ", 0), 0u) << failed.body;

    // LOCAL: the file itself; a missing one only shows in the log, the answer is null.
    LogCapture logs;
    EXPECT_EQ(app_.call("sftp_to_clipboard", {{"hostId", "LOCAL"}, {"path", (remote_ / "report.txt").string()}}).body, "null");
    ASSERT_EQ(app_.host.clipboard_files.size(), 2u);
    EXPECT_EQ(app_.host.clipboard_files[1], fs::canonical(remote_ / "report.txt"));
    EXPECT_EQ(app_.call("sftp_to_clipboard", {{"hostId", "LOCAL"}, {"path", (remote_ / "gone.txt").string()}}).body, "null");
    EXPECT_EQ(app_.host.clipboard_files.size(), 2u);
    EXPECT_EQ(logs.count("palisandrix::commands::sftp::io Clipboard Copy Failed: No such file or directory"), 1u);
}

}  // namespace
}  // namespace pal::testing
