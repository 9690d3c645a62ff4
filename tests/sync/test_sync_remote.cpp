// Dry run and execution end to end against a real OpenSSH server on this machine:
// the "remote" folder is a local folder served over SFTP, so both sides can be set
// up with touch -d and checked on disk.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "config/store.hpp"
#include "startup/all_commands.hpp"
#include "support/app_fixture.hpp"
#include "support/sftp_fault_server.hpp"
#include "support/sshd_fixture.hpp"

namespace pal::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kT = 1'700'000'000;

void write(const fs::path& p, std::string_view data, std::int64_t mtime) {
    fs::create_directories(p.parent_path());
    spit(p, data);
    std::string cmd = "touch -d @" + std::to_string(mtime) + " '" + p.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

std::int64_t mtime_of(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

struct SyncApp : TestApp {
    SyncApp() : TestApp{register_all_commands} {}

    std::string save(const SshdServer& s, bool as_password_user = false) {
        config::HostConfig h;
        h.id = Uuid::random_v4();
        h.name = "sync test";
        h.group = "Saved";
        h.hostname = "127.0.0.1";
        h.port = s.port();
        if (as_password_user) {
            h.username = kPasswordUser;
            h.password = password_user_password();
        } else {
            h.username = s.user();
            h.key_path = s.user_key().string();
        }
        EXPECT_TRUE(state.store->save_host(h));
        return h.id.to_string();
    }

    Reply dry_run(const std::string& host_id, const fs::path& local, const std::string& remote, const char* mode,
                  std::vector<std::string> excludes = {}) {
        return dispatcher.call("sftp_sync_dry_run", Json{{"hostId", host_id},
                                                {"localPath", local.string()},
                                                {"remotePath", remote},
                                                {"mode", mode},
                                                {"excludes", excludes}});
    }

    Reply execute(const std::string& host_id, const fs::path& local, const std::string& remote, const Json& actions) {
        return dispatcher.call("sftp_sync_execute",
                      Json{{"hostId", host_id}, {"localBase", local.string()}, {"remoteBase", remote}, {"actions", actions}});
    }
};

// "direction reason size rel_path" per action, one line each.
std::string summary(const std::string& plan_json) {
    auto plan = Json::parse(plan_json);
    std::string out;
    for (const auto& a : plan["actions"])
        out += a["direction"].get<std::string>() + " " + a["reason"].get<std::string>() + " " +
               std::to_string(a["size"].get<std::uint64_t>()) + " " + a["rel_path"].get<std::string>() + "\n";
    return out;
}

const std::string kNothing = R"({"actions":[],"total_up_bytes":0,"total_down_bytes":0})";
// The wizard's default excludes.
const std::vector<std::string> kDefaultExcludes = {"node_modules", ".git", ".DS_Store", "target", ".vscode"};

#define REQUIRE_SSHD(var)                   \
    auto* var = SshdServer::shared();       \
    if (!var) GTEST_SKIP() << SshdServer::skip_reason()

TEST(SyncRemote, MirrorExecuteThenNothingLeft) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    TempDir t;
    const fs::path local = t.path() / "local", remote = t.path() / "remote";
    write(local / "same.txt", "same", kT);
    write(local / "newer.txt", "newer-local", kT + 10);
    write(local / "a.txt", "aaa", kT);
    write(local / "sub/x.txt", "x", kT);
    fs::create_directories(local / "empty");
    ASSERT_EQ(::mkfifo((local / "pipe").c_str(), 0600), 0);  // would hang an upload
    write(remote / "same.txt", "same", kT + 2);
    write(remote / "newer.txt", "old", kT);
    write(remote / "gone.txt", "g", kT);
    write(remote / "rdir/y.txt", "y", kT);
    write(t.path() / "outside/keep.txt", "keep", kT);
    fs::create_symlink(t.path() / "outside/keep.txt", remote / "lnk");

    auto plan = app.dry_run(host, local, remote.string() + "//", "mirror");
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(summary(plan.body),
              "Upload New 3 a.txt\n"
              "CreateDir New Dir 0 empty\n"
              "DeleteRemote Extraneous 0 gone.txt\n"
              "DeleteRemote Extraneous 0 lnk\n"
              "Upload Newer Local 11 newer.txt\n"
              "DeleteRemote Extraneous 0 rdir/y.txt\n"
              "CreateDir New Dir 0 sub\n"
              "Upload New 1 sub/x.txt\n");
    EXPECT_EQ(Json::parse(plan.body)["total_up_bytes"], 15);

    auto done = app.execute(host, local, remote.string(), Json::parse(plan.body)["actions"]);
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_EQ(done.body, "null");
    EXPECT_EQ(slurp(remote / "a.txt"), "aaa");
    EXPECT_EQ(slurp(remote / "newer.txt"), "newer-local");
    EXPECT_EQ(mtime_of(remote / "newer.txt"), kT + 10);
    EXPECT_EQ(slurp(remote / "sub/x.txt"), "x");
    EXPECT_TRUE(fs::is_directory(remote / "empty"));
    EXPECT_FALSE(fs::exists(remote / "gone.txt"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(remote / "lnk")));
    EXPECT_EQ(slurp(t.path() / "outside/keep.txt"), "keep");  // the link went, not its target
    EXPECT_TRUE(fs::is_directory(remote / "rdir"));          // folders are never deleted
    EXPECT_FALSE(fs::exists(remote / "rdir/y.txt"));

    auto again = app.dry_run(host, local, remote.string(), "mirror");
    ASSERT_TRUE(again.ok) << again.body;
    EXPECT_EQ(again.body, kNothing);
}

TEST(SyncRemote, BidirectionalExecuteThenNothingLeft) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    TempDir t;
    const fs::path local = t.path() / "local", remote = t.path() / "remote";
    write(local / "l_new.txt", "local new", kT);
    write(local / "both.txt", "local", kT);
    write(local / "upd.txt", "L", kT + 20);
    write(remote / "r_new/deep/r.txt", "remote", kT + 5);
    write(remote / "both.txt", "remote!", kT + 10);
    write(remote / "upd.txt", "R", kT);
    ASSERT_EQ(::mkfifo((remote / "rpipe").c_str(), 0600), 0);  // a download of it would never end

    auto plan = app.dry_run(host, local, remote.string(), "bidirectional");
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(summary(plan.body),
              "Download Newer Remote 7 both.txt\n"
              "Upload New 9 l_new.txt\n"
              "Download New Remote 6 r_new/deep/r.txt\n"
              "Upload Newer Local 1 upd.txt\n");
    auto j = Json::parse(plan.body);
    EXPECT_EQ(j["total_up_bytes"], 10);
    EXPECT_EQ(j["total_down_bytes"], 13);

    auto done = app.execute(host, local, remote.string(), j["actions"]);
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_EQ(slurp(local / "both.txt"), "remote!");
    EXPECT_EQ(mtime_of(local / "both.txt"), kT + 10);
    EXPECT_EQ(slurp(local / "r_new/deep/r.txt"), "remote");  // its folders made first
    EXPECT_EQ(slurp(remote / "upd.txt"), "L");
    EXPECT_EQ(slurp(remote / "l_new.txt"), "local new");

    auto again = app.dry_run(host, local, remote.string(), "bidirectional");
    ASSERT_TRUE(again.ok) << again.body;
    EXPECT_EQ(again.body, kNothing);
}

TEST(SyncRemote, ExcludeInTheBasePathAndAMissingRemoteBase) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    TempDir t;
    const fs::path local = t.path() / "target-app";
    write(local / "src/main.rs", "fn main() {}", kT);
    write(local / "target/debug/app", "binary", kT);
    write(local / ".git/HEAD", "ref", kT);

    // The remote base does not exist yet: everything is new, nothing to delete or fetch.
    auto plan = app.dry_run(host, local, (t.path() / "not-yet").string(), "bidirectional", kDefaultExcludes);
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(summary(plan.body), "CreateDir New Dir 0 src\nUpload New 12 src/main.rs\n");

    auto done = app.execute(host, local, (t.path() / "not-yet").string(), Json::parse(plan.body)["actions"]);
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_EQ(slurp(t.path() / "not-yet/src/main.rs"), "fn main() {}");
}

// Every file and folder below `root`: its bytes and mtime (folders: "dir").
std::map<std::string, std::string> tree_state(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? "dir" : slurp(e.path()) + "@" + std::to_string(mtime_of(e.path()));
    }
    return out;
}

// A project with its repository and packages on both sides: whatever an exclude
// names is left as it is on both sides, in either mode, and only app.js goes up.
TEST(SyncRemote, ExcludedNamesAreLeftAloneOnBothSides) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    for (const char* mode : {"mirror", "bidirectional"}) {
        SCOPED_TRACE(mode);
        TempDir t;
        const fs::path local = t.path() / "local", remote = t.path() / "remote";
        write(local / ".git/HEAD", "ref: refs/heads/local", kT);
        write(local / "app.js", "let app = 2;", kT + 100);
        // Newer and of other sizes than the local ones: each would move if it counted.
        write(remote / ".git/HEAD", "ref: refs/heads/main", kT + 50);
        write(remote / ".git/objects/ab", "object", kT + 50);
        write(remote / "node_modules/lib/index.js", "module.exports = 1;", kT + 50);
        write(remote / "app.js", "let app = 1;", kT);
        auto local_before = tree_state(local), remote_before = tree_state(remote);

        auto plan = app.dry_run(host, local, remote.string(), mode, kDefaultExcludes);
        ASSERT_TRUE(plan.ok) << plan.body;
        EXPECT_EQ(summary(plan.body), "Upload Newer Local 12 app.js\n");
        auto j = Json::parse(plan.body);
        EXPECT_EQ(j["total_up_bytes"], 12);
        EXPECT_EQ(j["total_down_bytes"], 0);

        auto done = app.execute(host, local, remote.string(), j["actions"]);
        ASSERT_TRUE(done.ok) << done.body;
        EXPECT_EQ(tree_state(local), local_before);
        auto remote_after = tree_state(remote);
        EXPECT_EQ(remote_after["app.js"], "let app = 2;@" + std::to_string(kT + 100));
        remote_after["app.js"] = remote_before["app.js"];
        EXPECT_EQ(remote_after, remote_before);

        auto again = app.dry_run(host, local, remote.string(), mode, kDefaultExcludes);
        ASSERT_TRUE(again.ok) << again.body;
        EXPECT_EQ(again.body, kNothing);
    }
}

TEST(SyncRemote, RemoteFailuresAreErrorsNotAnEmptySide) {
    REQUIRE_SSHD(sshd);
    TempDir t;
    const fs::path local = t.path() / "local";
    write(local / "a.txt", "a", kT);

    {
        SyncApp app;
        auto host = app.save(*sshd);
        const fs::path remote = t.path() / "remote";
        write(remote / "a.txt", "x", kT);
        auto missing_local = app.dry_run(host, t.path() / "nope", remote.string(), "mirror");
        EXPECT_EQ(missing_local.body, "Local scan failed: Local path not found");
        auto no_host = app.dry_run("nope", t.path() / "nope", remote.string(), "mirror");
        EXPECT_EQ(no_host.body, "Invalid Host ID or Session not found: nope");
    }

    // Permission cases need an account that root's privileges do not cover.
    if (!sshd->password_user_available()) GTEST_SKIP() << password_user_skip_reason();
    passwd* pw = ::getpwnam(kPasswordUser);
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    const fs::path remote = t.path() / "palitest-remote";
    write(remote / "a.txt", "a", kT);
    write(remote / "locked/b.txt", "b", kT);
    const fs::path walled = t.path() / "walled";
    write(walled / "inner/c.txt", "c", kT);
    for (const auto& p : {remote, remote / "a.txt", remote / "locked", remote / "locked/b.txt", walled})
        ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
    ASSERT_EQ(::chmod((remote / "locked").c_str(), 0), 0);
    ASSERT_EQ(::chmod(walled.c_str(), 0), 0);

    SyncApp app;
    auto host = app.save(*sshd, true);
    // A folder that cannot be listed would otherwise plan "delete the remote copies".
    auto r = app.dry_run(host, local, remote.string(), "mirror");
    ASSERT_FALSE(r.ok) << r.body;
    EXPECT_EQ(r.body.rfind("Remote scan failed: Failed to list " + (remote / "locked").string() + ": ", 0), 0u)
        << r.body;
    EXPECT_NE(r.body.find("Permission denied"), std::string::npos) << r.body;

    // A base whose STAT fails for another reason than "no such file".
    auto s = app.dry_run(host, local, (walled / "inner").string(), "mirror");
    ASSERT_FALSE(s.ok) << s.body;
    EXPECT_EQ(s.body.rfind("Remote scan failed: Failed to stat " + (walled / "inner").string() + ": ", 0), 0u)
        << s.body;
}

// Names that are not UTF-8 on either side: planned under the text the page shows,
// carried out on the real bytes, and never paired with a UTF-8 name that looks alike
// ("caf\xE9" in Latin-1 is not "café").
TEST(SyncRemote, NamesThatAreNotUtf8AreSyncedAsThemselves) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    TempDir t;
    const fs::path local = t.path() / "local", remote = t.path() / "remote";
    write(local / "caf\xE9.txt", "local latin-1", kT + 10);
    write(local / "d\xFE/in.txt", "inside", kT);
    write(remote / "caf\xE9.txt", "old", kT);
    write(remote / "caf\xC3\xA9.txt", "utf-8", kT);
    write(remote / "r\xFF.txt", "remote", kT);
    auto esc = [](unsigned char b) {
        const unsigned k = b - 0x80u;
        return std::string("\xEF\xBF\xBD\xF3\xA0") + static_cast<char>(0x84 + (k >> 6)) +
               static_cast<char>(0x80 + (k & 0x3F));
    };

    auto plan = app.dry_run(host, local, remote.string(), "bidirectional");
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(summary(plan.body), "Download New Remote 5 caf\xC3\xA9.txt\n"
                                  "Upload Newer Local 13 caf" + esc(0xE9) + ".txt\n"
                                  "CreateDir New Dir 0 d" + esc(0xFE) + "\n"
                                  "Upload New 6 d" + esc(0xFE) + "/in.txt\n"
                                  "Download New Remote 6 r" + esc(0xFF) + ".txt\n");
    auto done = app.execute(host, local, remote.string(), Json::parse(plan.body)["actions"]);
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_EQ(slurp(remote / "caf\xE9.txt"), "local latin-1");
    EXPECT_EQ(slurp(remote / "d\xFE/in.txt"), "inside");
    EXPECT_EQ(slurp(local / "r\xFF.txt"), "remote");
    EXPECT_EQ(slurp(local / "caf\xC3\xA9.txt"), "utf-8");
    auto again = app.dry_run(host, local, remote.string(), "bidirectional");
    ASSERT_TRUE(again.ok) << again.body;
    EXPECT_EQ(again.body, kNothing);

    // A text that no plan writes is refused, naming it, before anything is done.
    Json forged = Json::array({Json{{"rel_path", "x" + esc(0xC3) + esc(0xA9)}, {"direction", "Upload"},
                                    {"reason", "New"}, {"size", 0}}});
    auto refused = app.execute(host, local, remote.string(), forged);
    ASSERT_FALSE(refused.ok);
    EXPECT_NE(refused.body.find("Refused name x"), std::string::npos) << refused.body;
}

TEST(SyncRemote, ExecuteFollowsThePlanAndStopsAtTheFirstFailure) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    TempDir t;
    const fs::path local = t.path() / "local", remote = t.path() / "remote";
    write(local / "d/f.txt", "f", kT);
    write(local / "e.txt", "e", kT);
    fs::create_directories(remote);

    auto empty = app.execute("nope", local, remote.string(), Json::array());
    EXPECT_EQ(empty.body, "Invalid Host ID or Session not found: nope");

    const Json actions = Json::parse(R"([
        {"rel_path":"d","direction":"CreateDir","reason":"New Dir","size":0},
        ["d/f.txt","Upload","New",1],
        {"rel_path":"e.txt","direction":"Delete","reason":"?","size":0},
        {"rel_path":"../x","direction":"Upload","reason":"New","size":1},
        {"rel_path":"e.txt","direction":"Upload","reason":"New","size":1}])");
    auto r = app.execute(host, local, remote.string() + "/", actions);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.body.rfind("Refused path ../x: ", 0), 0u) << r.body;
    EXPECT_EQ(slurp(remote / "d/f.txt"), "f");
    EXPECT_TRUE(fs::exists(local / "e.txt"));     // the skipped "Delete" did nothing
    EXPECT_FALSE(fs::exists(remote / "e.txt"));   // after the failure: not attempted
    EXPECT_FALSE(fs::exists(t.path() / "x"));

    auto gone = app.execute(host, local, remote.string(),
                            Json::parse(R"([["nope.txt","DeleteRemote","Extraneous",0]])"));
    ASSERT_FALSE(gone.ok);
    EXPECT_EQ(gone.body.rfind("Failed to delete remote nope.txt: ", 0), 0u) << gone.body;

    auto bad = app.execute(host, local, remote.string(), Json::parse(R"([["a","Upload","New"]])"));
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.body.find("invalid length 3, expected struct SyncAction with 4 elements"), std::string::npos)
        << bad.body;
}

// Syncs through the fault wrapper's login, saved as a host: `local` and `remote`
// are folders of one temporary folder, and the wrapper's rules are cleared after
// each test.
class SyncRemoteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        faults = SftpFaultServer::shared();
        if (!faults) GTEST_SKIP() << SshdServer::skip_reason();
        auto h = faults->login_host();
        h.group = "Saved";
        ASSERT_TRUE(app.state.store->save_host(h));
        host = h.id.to_string();
        fs::permissions(t.path(), fs::perms(0755));
    }
    void TearDown() override {
        if (faults) faults->clear();
    }

    SftpFaultServer* faults = nullptr;
    SyncApp app;
    std::string host;
    TempDir t;
    const fs::path local = t.path() / "local", remote = t.path() / "remote";
};

TEST_F(SyncRemoteFaults, ServerFaultsThroughTheWrapper) {
    write(local / "a.txt", "hello", kT);
    write(remote / "a.txt", "abc", kT);
    write(remote / "sub/b.txt", "b", kT);
    faults->give_to_login_user(remote);

    // A base STAT that fails for another reason than "no such file" is an error...
    faults->set_rules(R"([{"op": "STAT", "action": "refuse", "status": 4}])");
    auto failed = app.dry_run(host, local, remote.string(), "mirror");
    ASSERT_FALSE(failed.ok) << failed.body;
    EXPECT_EQ(failed.body.rfind("Remote scan failed: Failed to stat " + remote.string() + ": ", 0), 0u) << failed.body;

    // ...while "no such file" is a remote side still to be made.
    faults->set_rules(R"([{"op": "STAT", "action": "refuse", "status": 2}])");
    auto fresh = app.dry_run(host, local, remote.string(), "mirror");
    ASSERT_TRUE(fresh.ok) << fresh.body;
    EXPECT_EQ(summary(fresh.body), "Upload New 5 a.txt\n");

    // Entries listed without attributes: size and time 0, and nothing is a folder.
    faults->set_rules(R"([{"op": "READDIR", "action": "drop_attrs"}])");
    auto bare = app.dry_run(host, local, remote.string(), "mirror");
    ASSERT_TRUE(bare.ok) << bare.body;
    EXPECT_EQ(summary(bare.body), "Upload Newer Local 5 a.txt\nDeleteRemote Extraneous 0 sub\n");

    // A server that will not take the time: the upload stands all the same.
    faults->set_rules(R"([{"op": "FSETSTAT", "action": "refuse"}])");
    auto done = app.execute(host, local, remote.string(), Json::parse(R"([["a.txt","Upload","Newer Local",5]])"));
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_EQ(slurp(remote / "a.txt"), "hello");
}

// A server may answer each READDIR with one name, the dots alone first: the scan
// reads every folder to its end, so a newer remote file is never taken for missing
// and replaced by an older local one.
TEST_F(SyncRemoteFaults, NamesOneAtATimeAreAllSeen) {
    write(local / "keep.txt", "old local", kT);
    write(local / "sub/keep2.txt", "old local 2", kT);
    write(local / "l_only.txt", "l", kT);
    write(remote / "keep.txt", "newer remote", kT + 10);
    write(remote / "sub/keep2.txt", "newer remote 2", kT + 10);
    write(remote / "sub/r_only.txt", "r", kT);
    faults->give_to_login_user(remote);
    faults->set_rules(R"([{"op": "READDIR", "action": "split_names"}])");

    auto plan = app.dry_run(host, local, remote.string(), "bidirectional");
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(summary(plan.body),
              "Download Newer Remote 12 keep.txt\n"
              "Upload New 1 l_only.txt\n"
              "Download Newer Remote 14 sub/keep2.txt\n"
              "Download New Remote 1 sub/r_only.txt\n");
    auto done = app.execute(host, local, remote.string(), Json::parse(plan.body)["actions"]);
    ASSERT_TRUE(done.ok) << done.body;
    EXPECT_EQ(slurp(remote / "keep.txt"), "newer remote");
    EXPECT_EQ(slurp(remote / "sub/keep2.txt"), "newer remote 2");
    EXPECT_EQ(slurp(local / "keep.txt"), "newer remote");
    EXPECT_EQ(slurp(local / "sub/r_only.txt"), "r");
    EXPECT_EQ(slurp(remote / "l_only.txt"), "l");
    auto again = app.dry_run(host, local, remote.string(), "bidirectional");
    ASSERT_TRUE(again.ok) << again.body;
    EXPECT_EQ(again.body, kNothing);
}

// An excluded remote folder is never listed: a large node_modules costs no round
// trips, and one that cannot be listed does not fail the analysis.
TEST_F(SyncRemoteFaults, ExcludedRemoteFoldersAreNotListed) {
    write(local / "src/a.js", "a", kT);
    write(remote / "src/a.js", "a", kT);
    write(remote / "node_modules/lib/deep/x.js", "x", kT);
    write(remote / ".git/objects/ab", "object", kT);
    faults->give_to_login_user(remote);
    spit(faults->log_path(), "");
    faults->set_rules(R"([{"op": "OPENDIR", "path": "node_modules", "action": "refuse"}])",
                      "\"log\": \"" + faults->log_path().string() + "\"");

    // With the excludes neither folder is asked for...
    auto plan = app.dry_run(host, local, remote.string(), "mirror", kDefaultExcludes);
    ASSERT_TRUE(plan.ok) << plan.body;
    EXPECT_EQ(plan.body, kNothing);
    const std::string log = slurp(faults->log_path());
    EXPECT_NE(log.find("OPENDIR " + (remote / "src").string() + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("node_modules"), std::string::npos) << log;
    EXPECT_EQ(log.find(".git"), std::string::npos) << log;

    // ...while without them the refused one fails the scan.
    auto all = app.dry_run(host, local, remote.string(), "mirror");
    ASSERT_FALSE(all.ok) << all.body;
    EXPECT_EQ(all.body.rfind("Remote scan failed: Failed to list " + (remote / "node_modules").string() + ": ", 0), 0u)
        << all.body;
}

// The next small files go out to their temporary names while the one before
// finishes; when that one fails, the plan stops there and nothing of them is left.
TEST_F(SyncRemoteFaults, AFailureLeavesNothingOfTheFileSentAhead) {
    const struct {
        const char* op;     // refused for `failing`: its flush (the next file's create is then on its way),
        const char* error;  // or its swap (the next file's data and close are then on their way too)
        char failing;
        char last;       // the plan uploads a.txt up to this one
        bool part_left;  // a failed swap leaves the complete temporary file; any failure before it, nothing
    } cases[] = {
        {"fsync@openssh.com", "Failed to upload b.txt: Operation failed: Refused by test", 'b', 'c', false},
        {"posix-rename@openssh.com", "Failed to upload b.txt: Rename failed (rolled back): Operation failed: Refused by test",
         'b', 'c', true},
        // A long run: several files (on further channels too) are ahead at the failure.
        {"fsync@openssh.com", "Failed to upload h.txt: Operation failed: Refused by test", 'h', 't', false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.failing);
        TempDir t;
        fs::permissions(t.path(), fs::perms(0755));
        const fs::path local = t.path() / "local", remote = t.path() / "remote";
        Json plan = Json::array();
        for (char n = 'a'; n <= c.last; ++n) {
            const std::string name = std::string(1, n) + ".txt";
            write(local / name, name, kT);
            plan.push_back(Json::array({name, "Upload", "New", 5}));
        }
        fs::create_directories(remote);
        faults->give_to_login_user(remote);
        faults->set_rules(std::string(R"([{"op": ")") + c.op + R"(", "path": "/)" + c.failing +
                          R"(.txt", "action": "refuse"}])");
        auto r = app.execute(host, local, remote.string(), plan);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.body, c.error);
        std::vector<std::string> left, expected;
        for (const auto& e : fs::directory_iterator(remote)) left.push_back(e.path().filename().string());
        std::sort(left.begin(), left.end());
        for (char n = 'a'; n < c.failing; ++n) expected.push_back(std::string(1, n) + ".txt");
        if (c.part_left) expected.push_back(std::string(1, c.failing) + ".txt.part");
        EXPECT_EQ(left, expected);
        for (char n = 'a'; n < c.failing; ++n) EXPECT_EQ(slurp(remote / (std::string(1, n) + ".txt")), std::string(1, n) + ".txt");
    }
}

// A file named like another's temporary name: each ends with its own content, even
// when the one sent ahead would have its temporary file replaced by the other's swap.
TEST(SyncRemote, AFileNamedLikeAnotherOnesTemporaryFile) {
    REQUIRE_SSHD(sshd);
    SyncApp app;
    auto host = app.save(*sshd);
    TempDir t;
    const fs::path local = t.path() / "local", remote = t.path() / "remote";
    for (const char* name : {"x.part", "x", "y", "y.part"}) write(local / name, std::string("is ") + name, kT);
    fs::create_directories(remote);
    auto r = app.execute(host, local, remote.string(),
                         Json::parse(R"([["x.part","Upload","New",9],["x","Upload","New",4],)"
                                     R"(["y","Upload","New",4],["y.part","Upload","New",9]])"));
    ASSERT_TRUE(r.ok) << r.body;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(remote)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"x", "x.part", "y", "y.part"}));
    for (const char* name : {"x.part", "x", "y", "y.part"}) EXPECT_EQ(slurp(remote / name), std::string("is ") + name);
}

}  // namespace
}  // namespace pal::testing
