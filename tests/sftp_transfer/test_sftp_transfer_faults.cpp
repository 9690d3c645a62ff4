// The engine's error paths against OpenSSH's sftp-server behind the fault wrapper:
// a stat without size, refused renames with and without posix-rename, a backup that
// cannot be moved back, reads answered short, a large upload's second channel
// refused, ended, not to be had, given up to a command that waits or still opening
// when the upload is cancelled.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "app/sftp_sources.hpp"
#include "connection/sftp/cancel.hpp"
#include "connection/sftp/channel_budget.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/fs.hpp"
#include "connection/sftp/transfer.hpp"
#include "ssh/ssh_test_env.hpp"
#include "support/files.hpp"
#include "support/sftp_fault_server.hpp"

namespace pal::testing {
namespace {

namespace fs = std::filesystem;


class TransferFaults : public ::testing::Test {
protected:
    void SetUp() override {
        faults_ = SftpFaultServer::shared();
        if (!faults_) GTEST_SKIP() << SshdServer::skip_reason();
        faults_->clear();
        auto host = faults_->login_host();
        ASSERT_TRUE(app_.state.store->save_host(host));
        register_sftp_session_commands(app_.dispatcher);
        host_id_ = host.id.to_string();
        spit(local_.path() / "new", "new content");
        faults_->give_to_login_user(remote_.path());
    }
    void TearDown() override {
        if (faults_) faults_->clear();
    }
    // On a session of its own, so a change of the extensions the server offers is seen.
    template <class Transfer>
    VoidResult on_own_session(Transfer&& transfer) {
        auto key = app_.call("sftp_open_session", {{"hostId", host_id_}});
        if (!key.ok) return fail(key.body);
        auto id = Json::parse(key.body).get<std::string>();
        VoidResult r;
        {
            auto session = sftp::get_or_create_sftp_session(sftp_sources(app_.state), id);
            if (!session) return fail(session.error());
            r = transfer(session->client());
        }
        app_.call("sftp_close_session", {{"sessionId", id}});
        return r;
    }
    VoidResult upload(const std::string& name, const fs::path& local) {
        return on_own_session([&](sftp::SftpClient& c) { return sftp::upload_file(c, local, rpath(name)); });
    }
    VoidResult download(const std::string& name, const fs::path& local) {
        return on_own_session([&](sftp::SftpClient& c) { return sftp::download_file(c, rpath(name), local); });
    }
    // A file large enough for an upload to take a second channel, as "big".
    std::string big_local_file() {
        std::string body(96 << 20, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
        spit(local_.path() / "big", body);
        return body;
    }
    std::string rpath(const std::string& name) const { return (remote_.path() / name).string(); }
    // A file in the remote folder, owned (with the folder) by the server's login user.
    void put(const std::string& name, std::string_view data) {
        spit(remote_.path() / name, data);
        faults_->give_to_login_user(remote_.path());
    }

    SftpFaultServer* faults_ = nullptr;
    SshApp app_;
    std::string host_id_;
    TempDir remote_, local_;
};

TEST_F(TransferFaults, SizeCheckWithoutSizeIsASizeMismatchAndTheTemporaryFileGoes) {
    faults_->set_rules(R"([{"op": "FSTAT", "path": "T.part", "action": "drop_attrs", "fields": ["size"]}])");
    put("T", "old");
    auto r = upload("T", local_.path() / "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "INTEGRITY FAILURE: Size mismatch");
    EXPECT_EQ(slurp(remote_.path() / "T"), "old");
    EXPECT_EQ(names_in(remote_.path()), std::vector<std::string>{"T"});

    // An empty file has nothing to lose: size 0 is what was sent.
    spit(local_.path() / "empty", "");
    ASSERT_TRUE(upload("T", local_.path() / "empty"));
    EXPECT_EQ(slurp(remote_.path() / "T"), "");
}

// A refused write, flush, close or size check ends the upload with the server's
// words (a plain failure with room on the disk is no full disk), and the temporary
// file goes: nothing would ever resume it.
TEST_F(TransferFaults, AFailureBeforeTheSwapRemovesTheTemporaryFile) {
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    spit(local_.path() / "body", body);
    for (const char* op : {"WRITE", "fsync@openssh.com", "CLOSE", "FSTAT"}) {
        SCOPED_TRACE(op);
        put("T", "old");
        faults_->set_rules(std::string(R"([{"op": ")") + op + R"(", "path": "T.part", "action": "refuse"}])");
        auto r = upload("T", local_.path() / "body");
        faults_->clear();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "Operation failed: Refused by test");
        EXPECT_EQ(slurp(remote_.path() / "T"), "old");
        EXPECT_EQ(names_in(remote_.path()), std::vector<std::string>{"T"});
    }
}

TEST_F(TransferFaults, RefusedRenameWithoutPosixRenameRollsBack) {
    const auto hide = R"("hide_extensions": ["posix-rename@openssh.com"])";
    // The user's own T.bak must survive: our backup takes a name of its own.
    put("T", "old");
    put("T.bak", "the user's backup");
    faults_->set_rules(R"([{"op": "RENAME", "path": "T.part", "action": "refuse", "status": 3}])", hide);
    auto r = upload("T", local_.path() / "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("Rename failed (rolled back): ", 0), 0u) << r.error().text();
    EXPECT_EQ(slurp(remote_.path() / "T"), "old");
    EXPECT_EQ(slurp(remote_.path() / "T.bak"), "the user's backup");
    EXPECT_EQ(slurp(remote_.path() / "T.part"), "new content");  // left, complete

    // When the move back fails too, the answer says where the old file is.
    fs::remove(remote_.path() / "T.part");
    faults_->set_rules(R"([{"op": "RENAME", "path": "T.part", "action": "refuse", "status": 3},
                           {"op": "RENAME", "path": "T.bak-", "action": "refuse", "status": 3}])",
                       hide);
    auto kept = upload("T", local_.path() / "new");
    ASSERT_FALSE(kept);
    const std::string prefix = "Rename failed (the old file is kept as " + rpath("T.bak-");
    EXPECT_EQ(kept.error().text().rfind(prefix, 0), 0u) << kept.error().text();
    auto named = kept.error().text().substr(std::string("Rename failed (the old file is kept as ").size());
    named = named.substr(0, named.find("): "));
    EXPECT_EQ(slurp(named), "old");
    EXPECT_FALSE(fs::exists(remote_.path() / "T"));

    // Without faults the swap through the backup name works and cleans up after itself.
    fs::rename(named, remote_.path() / "T");
    fs::remove(remote_.path() / "T.part");
    faults_->give_to_login_user(remote_.path());
    faults_->set_rules("[]", hide);
    ASSERT_TRUE(upload("T", local_.path() / "new"));
    EXPECT_EQ(slurp(remote_.path() / "T"), "new content");
    EXPECT_EQ(names_in(remote_.path()), (std::vector<std::string>{"T", "T.bak"}));
    EXPECT_EQ(slurp(remote_.path() / "T.bak"), "the user's backup");
}

TEST_F(TransferFaults, RefusedPosixRenameLeavesTheTargetAsItWas) {
    put("T", "old");
    faults_->set_rules(R"([{"op": "posix-rename@openssh.com", "action": "refuse", "status": 3}])");
    auto r = upload("T", local_.path() / "new");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("Rename failed (rolled back): ", 0), 0u) << r.error().text();
    EXPECT_EQ(slurp(remote_.path() / "T"), "old");
    EXPECT_EQ(names_in(remote_.path()), (std::vector<std::string>{"T", "T.part"}));
}

// Reads ask for as much as the server's limits allow (far more than 32 KiB here); a
// server may answer any of them short, and the rest of that range is asked for again.
TEST_F(TransferFaults, ReadsAnsweredShortAreCompleted) {
    std::string body(3 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    put("big", body);
    faults_->set_rules(R"([{"op": "READ", "action": "short", "bytes": 40000}])");
    ASSERT_TRUE(download("big", local_.path() / "got"));
    EXPECT_EQ(slurp(local_.path() / "got"), body);
}

// A flush answers once the server's disk has taken the file, which a slow disk does
// long after the usual 10 s time-out. Its answer held back 11 s, an upload and a
// remote copy of 12 MiB still end complete; so does the upload whose close, sent
// right behind the flush, cannot be answered sooner (a server answers in order).
TEST_F(TransferFaults, SlowFlushOfALargeFileIsWaitedFor) {
    std::string body(12 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
    spit(local_.path() / "source", body);
    put("source", body);
    faults_->set_rules(R"([{"op": "fsync@openssh.com", "path": "flushed", "action": "delay", "seconds": 11},
                           {"op": "CLOSE", "path": "flushed.part", "action": "delay", "seconds": 11}])");
    struct Case {
        const char* what;
        std::string target;
        std::function<VoidResult(sftp::SftpClient&)> run;
    };
    const Case cases[] = {
        {"upload", "flushed",
         [&](sftp::SftpClient& c) { return sftp::upload_file(c, local_.path() / "source", rpath("flushed")); }},
        {"remote copy", "flushed-copy",
         [&](sftp::SftpClient& c) { return sftp::copy_remote_file(*c.session, rpath("source"), rpath("flushed-copy")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = on_own_session(c.run);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(slurp(remote_.path() / c.target) == body);
    }
    faults_->clear();
    EXPECT_EQ(names_in(remote_.path()), (std::vector<std::string>{"flushed", "flushed-copy", "source"}));
}

// A large upload flushes what it has written from a second channel while it writes.
// That channel is a help, never a condition: when it refuses, ends or cannot be had,
// the upload still succeeds, leaves only its file and gives every channel back.
TEST_F(TransferFaults, LargeUploadDoesWithoutItsSecondChannel) {
    const std::string body = big_local_file();
    struct Case {
        const char* what;
        const char* rules;
        bool all_channels_taken;
        bool second_channel_flushes;  // its flush requests reach the server
    };
    // Where its flushes must reach the server, slow write answers stretch the upload
    // over seconds: the second channel opens in the background, and on a slow build
    // an upload at full speed can end before it is open.
    const Case cases[] = {
        {"its flushes refused",
         R"([{"op": "fsync@openssh.com", "mode": "read", "action": "refuse"},
             {"op": "WRITE", "action": "delay", "seconds": 0.1}])",
         false, true},
        {"its channel ending",
         R"([{"op": "fsync@openssh.com", "mode": "read", "action": "hangup"},
             {"op": "WRITE", "action": "delay", "seconds": 0.1}])",
         false, true},
        {"its open refused", R"([{"op": "OPEN", "mode": "read", "action": "refuse"}])", false, false},
        {"no channel free", "[]", true, false},
    };
    const std::string log_key = "\"log\": \"" + faults_->log_path().string() + "\"";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("T", "old");
        spit(faults_->log_path(), "");
        faults_->set_rules(c.rules, log_key);
        auto r = on_own_session([&](sftp::SftpClient& client) {
            std::vector<std::shared_ptr<void>> held;  // every channel but the one other commands keep
            if (c.all_channels_taken)
                while (auto lease = sftp::try_acquire_sftp_channel(client.connection, 1)) held.push_back(lease);
            const auto in_use = sftp::sftp_channels_in_use(client.connection);
            auto up = sftp::upload_file(client, local_.path() / "big", rpath("T"));
            EXPECT_EQ(sftp::sftp_channels_in_use(client.connection), in_use);
            return up;
        });
        faults_->clear();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(slurp(remote_.path() / "T") == body);
        EXPECT_EQ(names_in(remote_.path()), std::vector<std::string>{"T"});
        std::size_t flushes = 0;
        std::istringstream log(slurp(faults_->log_path()));
        for (std::string line; std::getline(log, line);)
            flushes += line.starts_with("fsync@openssh.com ") && line.ends_with("T.part");
        if (c.second_channel_flushes)
            EXPECT_GE(flushes, 2u);
        else
            EXPECT_EQ(flushes, 1u);  // the writing handle's own, which every upload ends with
    }
}

// That second channel is the first to go when a command waits for one.
TEST_F(TransferFaults, LargeUploadGivesItsSecondChannelToACommandThatWaits) {
    const std::string body = big_local_file();
    // Slow answers stretch the upload over seconds.
    faults_->set_rules(R"([{"op": "WRITE", "action": "delay", "seconds": 0.25}])");
    auto r = on_own_session([&](sftp::SftpClient& client) {
        std::vector<std::shared_ptr<void>> held;  // room left for the second channel alone
        while (sftp::sftp_channels_in_use(client.connection) < sftp::kMaxSftpChannelsPerConnection - 2)
            held.push_back(sftp::acquire_sftp_channel(client.connection));
        std::atomic<bool> upload_done{false};
        VoidResult up;
        std::thread uploader([&] {
            up = sftp::upload_file(client, local_.path() / "big", rpath("T"));
            upload_done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (sftp::sftp_channels_in_use(client.connection) < sftp::kMaxSftpChannelsPerConnection - 1 && !upload_done &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_FALSE(upload_done.load()) << "the second channel never came";
        held.push_back(sftp::acquire_sftp_channel(client.connection));  // the last one
        auto waited = sftp::acquire_sftp_channel(client.connection);   // given up by the upload
        // ... while it still writes: the whole file is there before the upload lets it go.
        std::error_code ec;
        const auto written = fs::file_size(remote_.path() / "T.part", ec);
        EXPECT_TRUE(!ec && written < body.size()) << written;
        uploader.join();
        return up;
    });
    faults_->clear();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(slurp(remote_.path() / "T") == body);
    EXPECT_EQ(names_in(remote_.path()), std::vector<std::string>{"T"});
}

// A cancel answers at once, also while the second channel is still being set up on
// a slow link (its open answered after seconds): the temporary file goes as always,
// and the second channel is given back once its set-up is over.
TEST_F(TransferFaults, CancelDoesNotWaitForTheSecondChannel) {
    big_local_file();
    put("T", "old");
    spit(faults_->log_path(), "");
    // Slow writes keep the upload going; the second channel's open takes 8 s.
    faults_->set_rules(R"([{"op": "OPEN", "mode": "read", "action": "delay", "seconds": 8},
                           {"op": "WRITE", "action": "delay", "seconds": 0.25}])",
                       "\"log\": \"" + faults_->log_path().string() + "\"");
    auto r = on_own_session([&](sftp::SftpClient& client) {
        const auto in_use = sftp::sftp_channels_in_use(client.connection);
        auto generation = std::make_shared<sftp::CancelGeneration>();
        sftp::CancelToken token(generation);
        VoidResult up;
        std::atomic<bool> upload_done{false};
        std::thread uploader([&] {
            up = sftp::upload_file_cancellable(client, local_.path() / "big", rpath("T"), token);
            upload_done = true;
        });
        // Cancelled once the second channel has asked for its open.
        auto opens = [&] {
            std::size_t n = 0;
            std::istringstream log(slurp(faults_->log_path()));
            for (std::string line; std::getline(log, line);) n += line == "OPEN " + rpath("T.part");
            return n;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (opens() < 2 && !upload_done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(opens(), 2u);
        EXPECT_FALSE(upload_done.load());
        const auto cancelled_at = std::chrono::steady_clock::now();
        generation->cancel();
        uploader.join();
        // Loose: the open alone holds a waiting cancel for 8 s.
        EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(4));
        EXPECT_FALSE(fs::exists(remote_.path() / "T.part"));
        const auto given_back = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sftp::sftp_channels_in_use(client.connection) != in_use && std::chrono::steady_clock::now() < given_back)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(sftp::sftp_channels_in_use(client.connection), in_use);
        return up;
    });
    faults_->clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cancelled by user");
    EXPECT_EQ(slurp(remote_.path() / "T"), "old");
    EXPECT_EQ(names_in(remote_.path()), std::vector<std::string>{"T"});
}

}  // namespace
}  // namespace pal::testing
