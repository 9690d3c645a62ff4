// File commands against a server that misbehaves on purpose (the fault wrapper):
// MKDIR refused, so folders come from the shell fallback; attributes left out.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>

#include "commands/registry.hpp"
#include "sftp_io/io_test_env.hpp"
#include "support/sftp_fault_server.hpp"
#include "util/encoding.hpp"

namespace pal::testing {
namespace {

class FaultIo : public ::testing::Test {
protected:
    void SetUp() override {
        faults = SftpFaultServer::shared();
        if (!faults) GTEST_SKIP() << SshdServer::skip_reason();
        faults->clear();
        auto h = faults->login_host();
        ASSERT_TRUE(app.state.store->save_host(h));
        host = h.id.to_string();
        ::chmod(tmp.path().c_str(), 0755);
        faults->give_to_login_user(tmp.path());
    }
    void TearDown() override {
        if (faults) faults->clear();
    }
    Json args(std::initializer_list<std::pair<const std::string, Json>> more) {
        Json a = Json::object();
        a["hostId"] = host;
        for (const auto& [k, v] : more) a[k] = v;
        return a;
    }
    fs::path p(const std::string& name) const { return tmp.path() / name; }

    SftpFaultServer* faults = nullptr;
    IoApp app;
    TempDir tmp;
    std::string host;
};

TEST_F(FaultIo, FoldersThroughTheShellFallback) {
    faults->set_rules(R"([{"op": "MKDIR", "action": "refuse", "status": 3}])",
                      "\"log\": \"" + faults->log_path().string() + "\"");
    const std::string marker = p("marker").string();  // made only if the shell ran a path as a command
    for (std::string name : std::vector<std::string>{"with  blanks", "it's \"quoted\"", "dollar $HOME `id` $(id)", "semi;colon; touch " + marker,
                             "-dash", "'; touch " + marker + "; '"}) {
        auto path = p(name + "/below " + name);
        EXPECT_EQ(app.ok("sftp_create_entry", args({{"path", path.string()}, {"isDir", true}})), Json(nullptr)) << name;
        EXPECT_TRUE(fs::is_directory(path)) << name;
    }
    EXPECT_FALSE(fs::exists(marker));
    // SFTP was tried first and refused.
    EXPECT_NE(slurp(faults->log_path()).find("MKDIR " + p("with  blanks").string()), std::string::npos);

    // A path that itself begins with "-" (relative to the login's home).
    passwd* pw = ::getpwnam(faults->login_user().c_str());
    ASSERT_NE(pw, nullptr);
    std::string rel = "-rf pal-fallback-" + Uuid::random_v4().to_string();
    app.ok("sftp_create_entry", args({{"path", rel + "/sub"}, {"isDir", true}}));
    EXPECT_TRUE(fs::is_directory(fs::path(pw->pw_dir) / rel / "sub"));
    fs::remove_all(fs::path(pw->pw_dir) / rel);

    // A piece that is a file, or a file where the folder should be, defeats both ways.
    spit(p("file"), "f");
    for (auto path : {p("file/sub"), p("file")})
        EXPECT_EQ(app.err("sftp_create_entry", args({{"path", path.string()}, {"isDir", true}})),
                  "Failed to create directory via SFTP and Shell fallback");
    EXPECT_EQ(slurp(p("file")), "f");
}

TEST_F(FaultIo, ReadWithoutASizeIsStillBounded) {
    faults->set_rules(R"([{"op": "STAT", "action": "drop_attrs", "fields": ["size"]}])");
    std::string big(3 * 1024 * 1024, 'b');
    spit(p("big"), big);
    auto r = app.ok("sftp_read_file", args({{"path", p("big").string()}}));
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["size"], 0);
    EXPECT_EQ(base64_decode(r["data"].get<std::string>())->size(), 262144u);

    spit(p("small"), "small file");
    EXPECT_EQ(app.ok("sftp_read_file", args({{"path", p("small").string()}})).dump(),
              R"({"data":")" + base64_encode(std::string_view("small file")) + R"(","truncated":false,"size":0})");
}

TEST_F(FaultIo, ListingEntriesWithoutAttributes) {
    fs::create_directory(p("dir"));
    spit(p("file"), "123");
    faults->set_rules(R"([{"op": "READDIR", "action": "drop_attrs"}])");
    auto got = app.ok("sftp_list_files", args({{"path", tmp.path().string()}}));
    EXPECT_EQ(got.dump(), R"([{"name":"dir","is_dir":false,"size":0,"modified":0},)"
                          R"({"name":"file","is_dir":false,"size":0,"modified":0}])");
}

// A server may answer each READDIR with one name, the dots alone first: every reader
// of folders reads to the end of file, so nothing is missed, copied short or left.
TEST_F(FaultIo, NamesOneAtATimeAreAllRead) {
    const fs::path tree = p("tree");
    fs::create_directories(tree / "sub/deep");
    for (int i = 0; i < 6; ++i) spit(tree / ("f" + std::to_string(i)), "file " + std::to_string(i));
    spit(tree / "sub/g", "g");
    spit(tree / "sub/deep/h", "h");
    faults->give_to_login_user(tmp.path());
    // "path: content" of every file below `root`, sorted; folders as "path/".
    auto contents = [](const fs::path& root) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root))
            out.push_back(fs::relative(e.path(), root).string() +
                          (e.is_directory() ? "/" : ": " + slurp(e.path())));
        std::sort(out.begin(), out.end());
        return out;
    };
    faults->set_rules(R"([{"op": "READDIR", "action": "split_names"}])");

    auto listed = app.ok("sftp_list_files", args({{"path", tree.string()}}));
    std::vector<std::string> names;
    for (const auto& e : listed) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "f0", "f1", "f2", "f3", "f4", "f5"}));

    EXPECT_EQ(app.ok("sftp_copy", args({{"src", tree.string()}, {"dst", p("copy").string()}})), Json(nullptr));
    EXPECT_EQ(contents(p("copy")), contents(tree));
    EXPECT_EQ(contents(tree).size(), 10u);

    EXPECT_EQ(app.ok("sftp_delete", args({{"path", p("copy").string()}, {"recursive", true}})), Json(nullptr));
    EXPECT_FALSE(fs::exists(p("copy")));
}

TEST_F(FaultIo, RefusedRename) {
    spit(p("a"), "a");
    faults->set_rules(R"([{"op": "RENAME", "action": "refuse", "status": 3}])");
    auto err = app.err("sftp_rename", args({{"src", p("a").string()}, {"dst", p("b").string()}}));
    EXPECT_EQ(err.rfind("Rename failed: ", 0), 0u) << err;
    EXPECT_TRUE(fs::exists(p("a")));
}

// A server that answers a READ with far more than it asked for breaks the protocol:
// every reading path fails with the error, writes nothing, and the next call works.
TEST_F(FaultIo, DataLongerThanItsReadEndsTheSession) {
    register_sftp_transfer_commands(app.dispatcher);
    register_sync_commands(app.dispatcher);
    const std::string content(40000, 'r');  // more than one read of the transfer engine
    spit(p("remote.txt"), content);
    TempDir local;
    app.host.save_path = local.path() / "saved.txt";
    struct Reset {
        RecordingHost& h;
        ~Reset() { h.save_path.reset(); }
    } reset{app.host};
    const Json download_action = Json::parse(R"([["remote.txt", "Download", "New Remote", 40000]])");
    const std::vector<std::pair<std::string, Json>> calls{
        {"sftp_read_file", args({{"path", p("remote.txt").string()}})},
        {"sftp_download", args({{"path", p("remote.txt").string()}})},
        {"sftp_sync_execute", args({{"localBase", local.path().string()},
                                    {"remoteBase", tmp.path().string()},
                                    {"actions", download_action}})},
    };
    for (const auto& [name, call_args] : calls) {
        faults->set_rules(R"([{"op": "READ", "action": "long_data"}])");
        auto err = app.err(name, call_args);
        EXPECT_NE(err.find("Bad message from server: DATA of 1048576 bytes for a READ of "), std::string::npos)
            << name << ": " << err;
        EXPECT_TRUE(fs::is_empty(local.path())) << name;
        faults->clear();
        auto again = app.ok("sftp_read_file", args({{"path", p("remote.txt").string()}}));
        EXPECT_EQ(again["data"], base64_encode(content)) << name;
    }
}

}  // namespace
}  // namespace pal::testing
