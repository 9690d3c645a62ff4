// The remote branches of the file commands against a real OpenSSH server (the
// test server shares this machine's disk, so results are checked on disk).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sftp_io/io_test_env.hpp"
#include "support/small_disk.hpp"
#include "util/encoding.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"

namespace pal::testing {
namespace {

// rfind with position 0 tries the match only at the start, so the text is not searched any
// further.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// Fixture that saves the shared server as a host in the app's own store and keeps its id, which
// args() puts into each call. Commands then travel over SSH, while the tests prepare and check
// files directly in tmp, on the same disk.
class RemoteIo : public ::testing::Test {
protected:
    void SetUp() override {
        sshd = SshdServer::shared();
        // GoogleTest does not run the test body after a skip or a fatal failure in SetUp, so the
        // tests can rely on sshd and host being set.
        if (!sshd) GTEST_SKIP() << SshdServer::skip_reason();
        auto h = key_host(*sshd);
        ASSERT_TRUE(app.state.store->save_host(h));
        host = h.id.to_string();
    }

    fs::path p(const std::string& name) const { return tmp.path() / name; }
    Json args(std::initializer_list<std::pair<const std::string, Json>> more) {
        Json a = Json::object();
        a["hostId"] = host;
        for (const auto& [k, v] : more) a[k] = v;
        return a;
    }
    Json list(const std::string& path) { return app.ok("sftp_list_files", args({{"path", path}})); }
    // Folders get a "/" at the end, so comparing one list of strings checks both order and kind.
    static std::vector<std::string> names(const Json& listing) {
        std::vector<std::string> out;
        for (const auto& e : listing) out.push_back(e["name"].get<std::string>() + (e["is_dir"] == true ? "/" : ""));
        return out;
    }

    SshdServer* sshd = nullptr;
    IoApp app;
    TempDir tmp;
    std::string host;
};

TEST_F(RemoteIo, ListingOfEveryKindOfEntry) {
    EXPECT_EQ(list(tmp.path().string()), Json::array());

    spit(p("b"), "");
    spit(p("A"), "");
    spit(p("a"), "123");
    fs::create_directory(p("B"));
    fs::create_directory_symlink(p("B"), p("link"));
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(make_socket(p("sock")));
    spit(p("\xff raw"), "");
    // The largest time that fits: SFTP version 3 carries times as unsigned 32-bit seconds. It is
    // set after the write, which would change it.
    ASSERT_TRUE(set_mtime(p("a"), 4294967295));

    Json got = list(tmp.path().string());
    EXPECT_EQ(names(got),
              (std::vector<std::string>{"B/", "A", "a", "b", "fifo", "link", "sock", file_name_text("\xff raw")}));
    EXPECT_EQ(got[2].dump(), R"({"name":"a","is_dir":false,"size":3,"modified":4294967295})");

    // A trailing slash and a blank path are both fine; the blank one is the login's home.
    EXPECT_EQ(list(tmp.path().string() + "/"), got);
    passwd* pw = ::getpwnam(sshd->user().c_str());
    ASSERT_NE(pw, nullptr);
    // The server runs on this machine, so the LOCAL branch can list the login's home and serve as
    // the expected answer.
    auto home = app.ok("sftp_list_files", {{"hostId", "LOCAL"}, {"path", pw->pw_dir}});
    EXPECT_EQ(names(list("   ")), names(home));
    EXPECT_EQ(names(list("")), names(home));
}

// For paths only the prefix is compared, which leaves the reason behind it free to vary. An
// unknown host id is compared whole, since the answer repeats the id exactly as given.
TEST_F(RemoteIo, ListingFailures) {
    EXPECT_TRUE(starts_with(app.err("sftp_list_files", args({{"path", p("missing").string()}})), "ReadDir init failed: "));
    // A leading blank stays part of the path.
    EXPECT_TRUE(starts_with(app.err("sftp_list_files", args({{"path", " " + tmp.path().string()}})), "ReadDir init failed: "));
    // Only "LOCAL" exactly means this computer.
    for (const char* id : {"local", " LOCAL"})
        EXPECT_EQ(app.err("sftp_list_files", {{"hostId", id}, {"path", "/"}}),
                  std::string("Invalid Host ID or Session not found: ") + id);
}

// Same limit as the local branch, 2097152 bytes, but size holds the file's real length: 2097153
// for the truncated one, so the caller can tell how much is left out.
TEST_F(RemoteIo, ReadAtTheSizeLimit) {
    std::string whole(2097152, 'w');
    whole[0] = 'S';
    spit(p("whole"), whole);
    auto r = app.ok("sftp_read_file", args({{"path", p("whole").string()}}));
    EXPECT_EQ(r["truncated"], false);
    EXPECT_EQ(r["size"], 2097152);
    // Compared inside EXPECT_TRUE, so a failure does not print two texts of almost 2.8 million
    // characters.
    EXPECT_TRUE(r["data"] == base64_encode(whole));

    spit(p("large"), whole + "x");
    r = app.ok("sftp_read_file", args({{"path", p("large").string()}}));
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["size"], 2097153);
    auto data = base64_decode(r["data"].get<std::string>());
    ASSERT_TRUE(data);
    EXPECT_GT(data->size(), 0u);
    EXPECT_LE(data->size(), 262144u);
    // A truncated answer may be shorter than 262144 bytes, but not empty. Whatever its length, it
    // must match the file from its first byte.
    EXPECT_EQ(std::string(data->begin(), data->end()), whole.substr(0, data->size()));

    spit(p("empty"), "");
    EXPECT_EQ(app.ok("sftp_read_file", args({{"path", p("empty").string()}})).dump(),
              R"({"data":"","truncated":false,"size":0})");
    EXPECT_TRUE(starts_with(app.err("sftp_read_file", args({{"path", p("none").string()}})), "File not found or inaccessible: "));
    // A folder passes the stat and fails at the open or the read, without a prefix.
    auto dir_err = app.err("sftp_read_file", args({{"path", tmp.path().string()}}));
    EXPECT_FALSE(dir_err.empty());
    EXPECT_FALSE(starts_with(dir_err, "File not found"));
}

TEST_F(RemoteIo, CreateNeverEmptiesAnExistingFile) {
    spit(p("kept"), "precious");
    EXPECT_TRUE(starts_with(app.err("sftp_create_entry", args({{"path", p("kept").string()}, {"isDir", false}})),
                            "Create file failed: "));
    EXPECT_EQ(slurp(p("kept")), "precious");
    app.ok("sftp_create_entry", args({{"path", p("fresh").string()}, {"isDir", false}}));
    EXPECT_TRUE(fs::is_regular_file(p("fresh")));
    // The doubled and the trailing slash must not count as empty names: the folders made are "x",
    // "y z" and "w".
    app.ok("sftp_create_entry", args({{"path", p("x//y z/w/").string()}, {"isDir", true}}));
    EXPECT_TRUE(fs::is_directory(p("x/y z/w")));
    app.ok("sftp_create_entry", args({{"path", p("x").string()}, {"isDir", true}}));  // exists: fine
}

TEST_F(RemoteIo, WriteGoesThroughAPrivateTemporaryFile) {
    auto temp_dir = private_temp_dir();
    ASSERT_TRUE(temp_dir);
    // Counts the upload files still present in the private folder. Expecting 0 assumes that no
    // other upload uses that folder at the same moment.
    auto uploads = [&] {
        int n = 0;
        for (const auto& e : fs::directory_iterator(*temp_dir))
            if (e.path().filename().string().rfind("up_", 0) == 0) ++n;
        return n;
    };
    // The old text is longer than the new one, so a save that did not cut the file would leave a
    // tail of 'o'.
    spit(p("doc.txt"), std::string(10000, 'o'));
    app.ok("sftp_write_file", args({{"path", p("doc.txt").string()}, {"content", "new text \xC3\xA9"}}));
    EXPECT_EQ(slurp(p("doc.txt")), "new text \xC3\xA9");
    app.ok("sftp_write_file", args({{"path", p("made/on/the/way.txt").string()}, {"content", ""}}));
    EXPECT_TRUE(fs::is_regular_file(p("made/on/the/way.txt")));
    EXPECT_EQ(fs::file_size(p("made/on/the/way.txt")), 0u);
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(fs::status(*temp_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    // The target is a folder, so the save fails, and the temporary file has to be gone after a
    // failure as well.
    EXPECT_FALSE(app.err("sftp_write_file", args({{"path", tmp.path().string()}, {"content", "x"}})).empty());
    EXPECT_EQ(uploads(), 0);
}

// Saving onto a full disk fails with the reason, each time, and leaves nothing on
// the server nor here; the file keeps what it held.
TEST_F(RemoteIo, SaveOntoAFullDiskSaysSoAndLeavesNoTemporaryFile) {
    std::string why;
    auto disk = SmallDisk::mount(8, why);
    if (!disk) GTEST_SKIP() << why;
    const fs::path doc = disk->path() / "doc.txt";
    // The old text has to be written before the disk is filled; afterwards there would be no room
    // for it.
    spit(doc, "the old text");
    ASSERT_TRUE(disk->fill_leaving(0));
    auto temp_dir = private_temp_dir();
    ASSERT_TRUE(temp_dir);
    // The second attempt shows that a failed save leaves nothing behind that changes the next
    // answer.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(app.err("sftp_write_file", args({{"path", doc.string()}, {"content", std::string(64 << 10, 't')}})),
                  "No space left on the server");
        // Comparing the complete list of names would also reveal a partial or temporary file left
        // next to the document.
        EXPECT_EQ(names_in(disk->path()), (std::vector<std::string>{"doc.txt", "filler"}));
        EXPECT_EQ(slurp(doc), "the old text");
        for (const auto& e : fs::directory_iterator(*temp_dir))
            EXPECT_FALSE(starts_with(e.path().filename().string(), "up_")) << e.path();
    }
}

TEST_F(RemoteIo, CopyOfFilesAndFolders) {
    spit(p("src"), "source");
    spit(p("longer"), std::string(5000, 'L'));
    app.ok("sftp_copy", args({{"src", p("src").string()}, {"dst", p("longer").string()}}));
    EXPECT_EQ(slurp(p("longer")), "source");
    spit(p("empty"), "");
    app.ok("sftp_copy", args({{"src", p("empty").string()}, {"dst", p("empty2").string()}}));
    EXPECT_TRUE(fs::is_regular_file(p("empty2")));

    fs::create_directories(p("tree/sub/inner"));
    // 3145745 bytes, so the last block is a short one for any power-of-two block size. The pattern
    // repeats every 251 bytes, out of step with such blocks, so swapped or missing ones change the
    // content.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    spit(p("tree/sub/big"), big);
    spit(p("tree/top"), "t");
    // Neither "new" nor "new/parents" exists: the copy makes the folders above its destination,
    // and "inner" is copied although it is empty.
    app.ok("sftp_copy", args({{"src", p("tree").string()}, {"dst", p("new/parents/copy").string()}}));
    EXPECT_EQ(slurp(p("new/parents/copy/sub/big")), big);
    EXPECT_EQ(slurp(p("new/parents/copy/top")), "t");
    EXPECT_TRUE(fs::is_directory(p("new/parents/copy/sub/inner")));

    EXPECT_TRUE(starts_with(app.err("sftp_copy", args({{"src", p("nothing").string()}, {"dst", p("n2").string()}})),
                            "Source not found: "));
    EXPECT_FALSE(fs::exists(p("n2")));
}

// The spellings differ from the source by a trailing slash, "/./" or "//", so a plain text
// comparison would let some through. A folder copied into itself would keep meeting its own
// output.
TEST_F(RemoteIo, CopyIntoItselfRefused) {
    fs::create_directories(p("tree/sub"));
    spit(p("tree/sub/f"), "f");
    spit(p("file"), "keep me");
    struct Case {
        std::string src, dst, error;
    } cases[] = {
        {p("tree").string(), p("tree").string() + "/", "Copy refused: the destination is the source itself"},
        {p("tree").string(), p("tree/sub/copy").string(), "Copy refused: the destination lies inside the source folder"},
        {p("tree").string(), p("tree").string() + "/./x", "Copy refused: the destination lies inside the source folder"},
        {p("file").string(), tmp.path().string() + "//file", "Copy refused: the destination is the source itself"},
    };
    for (const auto& c : cases) EXPECT_EQ(app.err("sftp_copy", args({{"src", c.src}, {"dst", c.dst}})), c.error) << c.dst;
    EXPECT_FALSE(fs::exists(p("tree/sub/copy")));
    EXPECT_FALSE(fs::exists(p("tree/x")));
    EXPECT_EQ(slurp(p("file")), "keep me");
    // A sibling whose name merely starts like the source is no overlap.
    app.ok("sftp_copy", args({{"src", p("tree").string()}, {"dst", p("tree2").string()}}));
    EXPECT_EQ(slurp(p("tree2/sub/f")), "f");
}

// The file at the bottom shows that the copy reached the last level. The source is counted after
// the copy is deleted, so a delete that strayed into it would show.
TEST_F(RemoteIo, DeepTreeCopiedAndRemoved) {
    ASSERT_TRUE(make_deep_tree(p("s"), 2000));
    app.ok("sftp_copy", args({{"src", p("s").string()}, {"dst", p("c").string()}}));
    auto copied = inspect_deep_tree(p("c"));
    EXPECT_EQ(copied.levels, 2000);
    EXPECT_EQ(copied.file, "deep");
    app.ok("sftp_delete", args({{"path", p("c").string()}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(p("c")));
    EXPECT_EQ(inspect_deep_tree(p("s")).levels, 2000);
}

TEST_F(RemoteIo, DeleteNeverFollowsLinks) {
    fs::create_directories(p("target/inner"));
    spit(p("target/inner/keep"), "k");
    fs::create_directories(p("tree/sub"));
    spit(p("tree/sub/f"), "f");
    fs::create_directory_symlink(p("target"), p("tree/sub/inner-link"));

    // Each pass deletes the link, so each makes it anew. The slashes matter because "link/"
    // resolves to the target folder, and a recursive delete would then empty "target".
    for (auto [recursive, slash] : {std::pair{true, ""}, {false, ""}, {true, "/"}, {true, "//"}}) {
        fs::create_directory_symlink(p("target"), p("link"));
        app.ok("sftp_delete", args({{"path", p("link").string() + slash}, {"recursive", recursive}}));
        EXPECT_FALSE(fs::exists(fs::symlink_status(p("link"))));
        EXPECT_EQ(slurp(p("target/inner/keep")), "k");
    }
    app.ok("sftp_delete", args({{"path", p("tree").string()}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("tree"))));
    EXPECT_EQ(slurp(p("target/inner/keep")), "k");

    // Without recursion a folder that is not empty stays, with the server's error alone.
    auto err = app.err("sftp_delete", args({{"path", p("target").string()}, {"recursive", false}}));
    EXPECT_FALSE(err.empty());
    // Neither prefix may appear: the stat succeeded, and a folder must not be sent down the path
    // for removing files.
    EXPECT_FALSE(starts_with(err, "Stat failed"));
    EXPECT_FALSE(starts_with(err, "Remove File failed"));
    EXPECT_TRUE(fs::exists(p("target/inner/keep")));
    fs::create_directory(p("empty"));
    app.ok("sftp_delete", args({{"path", p("empty").string()}, {"recursive", false}}));
    EXPECT_FALSE(fs::exists(p("empty")));
    spit(p("file"), "x");
    // Recursion on a plain file is fine here, whereas the LOCAL branch answers ENOTDIR.
    app.ok("sftp_delete", args({{"path", p("file").string()}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(p("file")));
    EXPECT_TRUE(starts_with(app.err("sftp_delete", args({{"path", p("file").string()}, {"recursive", false}})), "Stat failed: "));
}

TEST_F(RemoteIo, Rename) {
    spit(p("one"), "1");
    fs::create_directory(p("dir"));
    app.ok("sftp_rename", args({{"src", p("one").string()}, {"dst", p("dir/moved").string()}}));
    EXPECT_EQ(slurp(p("dir/moved")), "1");
    EXPECT_TRUE(starts_with(app.err("sftp_rename", args({{"src", p("one").string()}, {"dst", p("x").string()}})), "Rename failed: "));
}

// A name that is not UTF-8 is listed as a text that leads back to its bytes: every
// command takes the listed name, on this computer and on the server alike.
TEST_F(RemoteIo, NamesThatAreNotUtf8CanBeUsed) {
    // IoApp registers only the file commands, and sftp_download is not among them.
    register_sftp_transfer_commands(app.dispatcher);
    const std::string shown = "bad\xEF\xBF\xBD\xF3\xA0\x85\xBF.txt";  // U+FFFD and the tag of 0xFF
    for (const std::string& id : {std::string("LOCAL"), host}) {
        SCOPED_TRACE(id);
        auto call = [&](Json a) {
            a["hostId"] = id;
            return a;
        };
        // Each pass gets its own folder, so the listing has exactly one entry and the final check
        // for emptiness counts only this pass.
        const fs::path dir = p(id == "LOCAL" ? "local" : "remote");
        fs::create_directory(dir);
        spit(dir / "bad\xff.txt", "content");
        Json listing = app.ok("sftp_list_files", call({{"path", dir.string()}}));
        ASSERT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing[0]["name"], shown);
        EXPECT_EQ(listing[0]["size"], 7);
        const std::string listed = dir.string() + "/" + shown;  // joined as the page joins it

        Json read = app.ok("sftp_read_file", call({{"path", listed}}));
        auto bytes = base64_decode(read["data"].get<std::string>());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "content");

        app.host.save_path = dir / "saved.txt";
        app.ok("sftp_download", call({{"path", listed}}));
        EXPECT_EQ(slurp(dir / "saved.txt"), "content");
        // The suggested name keeps U+FFFD but drops the tag, so it cannot lead back to the byte.
        EXPECT_EQ(app.host.dialog_requests.back(), "bad\xEF\xBF\xBD.txt");  // the dialog needs UTF-8
        fs::remove(dir / "saved.txt");

        app.ok("sftp_copy", call({{"src", listed}, {"dst", dir.string() + "/copy\xEF\xBF\xBD\xF3\xA0\x85\xBF"}}));
        EXPECT_EQ(slurp(dir / "copy\xff"), "content");
        // A new name typed next to the shown escape keeps the byte.
        const std::string renamed = dir.string() + "/new\xEF\xBF\xBD\xF3\xA0\x85\xBE.txt";
        // The tag ends in BE instead of BF, which is U+E017E and stands for 0xFE, so the file on
        // disk becomes "new\xfe.txt".
        app.ok("sftp_rename", call({{"src", listed}, {"dst", renamed}}));
        EXPECT_EQ(slurp(dir / "new\xfe.txt"), "content");
        app.ok("sftp_write_file", call({{"path", renamed}, {"content", "edited"}}));
        EXPECT_EQ(slurp(dir / "new\xfe.txt"), "edited");

        // A folder named so: made, listed, removed with what it holds.
        const std::string folder = dir.string() + "/sub\xEF\xBF\xBD\xF3\xA0\x85\xBD";
        app.ok("sftp_create_entry", call({{"path", folder}, {"isDir", true}}));
        app.ok("sftp_create_entry", call({{"path", folder + "/inner"}, {"isDir", false}}));
        EXPECT_TRUE(fs::exists(dir / "sub\xfd/inner"));
        EXPECT_EQ(names(app.ok("sftp_list_files", call({{"path", folder}}))), (std::vector<std::string>{"inner"}));
        app.ok("sftp_delete", call({{"path", folder}, {"recursive", true}}));
        app.ok("sftp_delete", call({{"path", renamed}, {"recursive", false}}));
        app.ok("sftp_delete", call({{"path", dir.string() + "/copy\xEF\xBF\xBD\xF3\xA0\x85\xBF"}, {"recursive", false}}));
        // Empty only if each escaped name reached the real file. A command that took the text
        // literally would have left a second entry behind.
        EXPECT_TRUE(fs::is_empty(dir));

        // A text no listing writes (the escapes spell "é") names no file: refused as such.
        EXPECT_EQ(app.err("sftp_read_file", call({{"path", "x\xEF\xBF\xBD\xF3\xA0\x85\x83\xEF\xBF\xBD\xF3\xA0\x84\xA9"}})),
                  "invalid args `path` for command `sftp_read_file`: Refused name x\xEF\xBF\xBD\xF3\xA0\x85\x83"
                  "\xEF\xBF\xBD\xF3\xA0\x84\xA9: it escapes bytes that form a character; write the character itself");
    }
}

// Permission cases need an account that is not root: the password account palitest.
class RemoteIoAsTestUser : public RemoteIo {
protected:
    // Replaces the base SetUp without calling it, so the server check and the saving of the host
    // are repeated here. The key path is cleared and a password set, so the login is by password.
    void SetUp() override {
        sshd = SshdServer::shared();
        if (!sshd) GTEST_SKIP() << SshdServer::skip_reason();
        if (!sshd->password_user_available())
            GTEST_SKIP() << password_user_skip_reason();
        // getpwnam returns storage that a later call may overwrite, so the two ids are copied at
        // once. The check above comes first because an unknown account would give null.
        passwd* pw = ::getpwnam(kPasswordUser);
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        ::chmod(tmp.path().c_str(), 0755);
        auto h = key_host(*sshd);
        h.username = kPasswordUser;
        h.password = password_user_password();
        h.key_path.reset();
        ASSERT_TRUE(app.state.store->save_host(h));
        host = h.id.to_string();
    }
    // A folder the test user owns.
    fs::path own_dir(const std::string& name) {
        // Making folders leaves them to the account running the tests, and handing one to another
        // user needs root. Only the named folder changes owner, not what is put into it later.
        fs::create_directories(p(name));
        EXPECT_EQ(::chown(p(name).c_str(), uid, gid), 0);
        return p(name);
    }
    uid_t uid = 0;
    gid_t gid = 0;
};

TEST_F(RemoteIoAsTestUser, CopyReportsADestinationItCannotMake) {
    auto src = own_dir("src");
    spit(src / "f", "f");
    fs::create_directory(p("root-only"));  // 0755, owned by root
    // The source is readable, so the failure comes from the destination: the test user may enter
    // "root-only" but not write there. The error names the folder that could not be made.
    auto err = app.err("sftp_copy", args({{"src", src.string()}, {"dst", p("root-only/copy").string()}}));
    EXPECT_EQ(err, "Failed to create directory '" + p("root-only/copy").string() + "': Permission denied") << err;
    EXPECT_FALSE(fs::exists(p("root-only/copy")));
}

TEST_F(RemoteIoAsTestUser, RecursiveDeleteStopsAtWhatItMayNotRemove) {
    auto tree = own_dir("tree");
    // The test user owns "tree" but not "locked". With the usual umask it can list "locked" but
    // not remove "f" from it, so the walk fails one level down.
    fs::create_directory(tree / "locked");  // owned by root: its file cannot go
    spit(tree / "locked" / "f", "x");
    auto err = app.err("sftp_delete", args({{"path", tree.string()}, {"recursive", true}}));
    // The error must be reported, not swallowed, and the file must still be there afterwards.
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
    EXPECT_TRUE(fs::exists(tree / "locked" / "f"));
}

}  // namespace
}  // namespace pal::testing
