// The records, the listing order and every "LOCAL" branch of the file commands,
// through the dispatcher as the page calls them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "connection/sftp/file_entry.hpp"
#include "connection/sftp/fs.hpp"
#include "sftp_io/io_test_env.hpp"
#include "util/encoding.hpp"
#include "util/file_names.hpp"

namespace pal::testing {
namespace {

using sftp::FileEntry;

// Compares the dumped text, not parsed values, so key order is pinned too. 'h','i' becomes "aGk=",
// and a default FileContent gives "" for data, not null.
TEST(FileRecords, JsonKeysInOrder) {
    EXPECT_EQ(dump_json(sftp::to_json(FileEntry{"a b", true, 7, 4294967295u})),
              R"({"name":"a b","is_dir":true,"size":7,"modified":4294967295})");
    EXPECT_EQ(dump_json(sftp::to_json(sftp::FileContent{{'h', 'i'}, true, 9})),
              R"({"data":"aGk=","truncated":true,"size":9})");
    EXPECT_EQ(dump_json(sftp::to_json(sftp::FileContent{})), R"({"data":"","truncated":false,"size":0})");
}

TEST(FileRecords, RemoteEntryMapping) {
    sftp::DirEntry bare{"\xff" "x", {}};
    auto e = sftp::file_entry_from_remote(bare);
    // The tag is one code point, U+E0100 plus the byte minus 0x80: 0xFF gives U+E017F, which is F3
    // A0 85 BF in UTF-8.
    EXPECT_EQ(e.name, "\xEF\xBF\xBD\xF3\xA0\x85\xBFx");  // U+FFFD and the byte's tag
    EXPECT_FALSE(e.is_dir);
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.modified, 0u);
    // File types share bits: a block device (0060000) and a socket (0140000) also carry the folder
    // bit 0040000. The whole type field has to equal 0040000, or both would be listed as folders.
    // A symbolic link (0120000) is no folder either.
    struct Case {
        std::uint32_t mode;
        bool is_dir;
    } cases[] = {{0040755, true}, {0060644, false}, {0140755, false}, {0120777, false}, {0100644, false}};
    for (auto c : cases) {
        sftp::DirEntry d{"n", {}};
        d.attrs.permissions = c.mode;
        d.attrs.mtime = 4294967295u;
        d.attrs.size = 5;
        auto m = sftp::file_entry_from_remote(d);
        EXPECT_EQ(m.is_dir, c.is_dir) << std::oct << c.mode;
        EXPECT_EQ(m.modified, 4294967295u);
        EXPECT_EQ(m.size, 5u);
    }
}

// The listing order as one table: input names (a trailing "/" marks a folder), then
// the expected order. Sizes number the inputs so stability shows.
TEST(FileRecords, ListingOrder) {
    // Folders come first, then names in byte order, without case folding or number sense: "file10"
    // precedes "file2" because '1' < '2', "Zeta" (0x5A) precedes "_x" (0x5F) and "alpha" (0x61),
    // and a name starting with 0xC3 follows "z".
    struct Case {
        std::vector<std::string> in, out;
    } cases[] = {
        {{}, {}},
        {{"x"}, {"x"}},
        {{"b", "A", "a", "B/"}, {"B/", "A", "a", "b"}},
        {{"b", "B", "a", "z/", "A/"}, {"A/", "z/", "B", "a", "b"}},
        {{"abcd", "abc"}, {"abc", "abcd"}},
        {{"file2", "file10"}, {"file10", "file2"}},
        {{"aa", "zz/"}, {"zz/", "aa"}},
        {{"alpha", "_x", "Zeta"}, {"Zeta", "_x", "alpha"}},
        {{"\xC3\xA9t\xC3\xA9", "z", "e"}, {"e", "z", "\xC3\xA9t\xC3\xA9"}},
        {{"same#1", "other", "same#2", "same#3"}, {"other", "same#1", "same#2", "same#3"}},
    };
    // A "#1" suffix only tells equal names apart in the table and is cut off, so "same#1" and
    // "same#2" both become "same". Without a '#', find gives npos and the whole text is kept.
    auto parse = [](const std::string& s, std::uint64_t n) {
        FileEntry e;
        e.name = s.substr(0, s.find('#'));
        e.is_dir = !e.name.empty() && e.name.back() == '/';
        if (e.is_dir) e.name.pop_back();
        e.size = n;
        return e;
    };
    for (const auto& c : cases) {
        // Also above 20 entries: the same order must hold for long lists.
        for (int copies : {1, 13}) {
            // Each entry is numbered with the list's length before its push, so sizes run 0, 1, 2
            // and on across all copies.
            std::vector<FileEntry> in;
            for (int k = 0; k < copies; ++k)
                for (const auto& s : c.in) in.push_back(parse(s, in.size()));
            sftp::sort_dir_entries(in);
            std::vector<std::string> got;
            for (const auto& e : in) got.push_back(e.name + (e.is_dir ? "/" : ""));
            std::vector<std::string> want;
            for (const auto& s : c.out)
                for (int k = 0; k < copies; ++k) want.push_back(s.substr(0, s.find('#')));
            EXPECT_EQ(got, want);
            // Neighbours equal in name and kind are ties, and their input numbers must still rise.
            // The names alone could not show that two of them were swapped.
            for (std::size_t i = 1; i < in.size(); ++i)
                if (in[i].name == in[i - 1].name && in[i].is_dir == in[i - 1].is_dir) {
                    EXPECT_LT(in[i - 1].size, in[i].size) << "unstable at " << in[i].name;
                }
        }
    }
}

// The shell fallback's quoting, through a real POSIX shell: every path reaches the
// program as one argument, character for character.
TEST(RemotePaths, ShellQuotingSurvivesTheShell) {
    TempDir tmp;
    for (std::string path : {"plain", "with blank", "it's", "''", "$HOME `id` $(id)", "a;b && c | d", "-rf", "--",
                             "new\nline", "back\\slash \"dq\"", "*", ""}) {
        auto out = tmp.path() / "out";
        // The path comes after the format string, so printf takes "-rf" or "--" as data, and '%s'
        // adds no newline that would upset the comparison.
        std::string cmd = "printf '%s' " + sftp::shell_single_quote(path) + " > '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        EXPECT_EQ(slurp(out), path);
    }
}

TEST(RemotePaths, JoinAndOverlap) {
    EXPECT_EQ(sftp::join_remote_path("a", "b"), "a/b");
    EXPECT_EQ(sftp::join_remote_path("a/", "b"), "a/b");
    EXPECT_EQ(sftp::join_remote_path("", "b"), "/b");
    using O = sftp::CopyOverlap;
    // The expected results follow whole path pieces, so "/a/bc" is not inside "/a/b", and extra
    // slashes or "." make no difference. Direction counts: a destination above the source is no
    // overlap. "/a/b/../c" ends up beside "/a/b" although its text starts with it.
    struct Case {
        const char *src, *dst;
        O want;
    } cases[] = {
        {"/a/b", "/a/b", O::Same},     {"/a/b", "/a//b/", O::Same},     {"/a/b", "/a/./b", O::Same},
        {"/a/b", "/a/b/c", O::Inside}, {"a", "a/x/y", O::Inside},       {".", "x", O::Inside},
        {"/a/b", "/a/bc", O::None},    {"/a/b", "/a", O::None},         {"a/b", "/a/b", O::None},
        {"/", "/x", O::Inside},        {"/a/b", "/a/b/../c", O::None},
    };
    for (const auto& c : cases) EXPECT_EQ(sftp::copy_overlap(c.src, c.dst), c.want) << c.src << " -> " << c.dst;
}

// Fixture for hostId "LOCAL", which needs no server and so no SetUp. GoogleTest builds a new
// fixture for each test, so app and folder start fresh.
class LocalIo : public ::testing::Test {
protected:
    IoApp app;
    TempDir tmp;
    fs::path p(const std::string& name) const { return tmp.path() / name; }
    Json list(const fs::path& dir) { return app.ok("sftp_list_files", {{"hostId", "LOCAL"}, {"path", dir.string()}}); }
};

TEST_F(LocalIo, ListingOfEveryKindOfEntry) {
    EXPECT_EQ(list(tmp.path()), Json::array());

    spit(p("file"), "12345");
    fs::create_directory(p("sub"));
    fs::create_directory(p("target"));
    fs::create_directory_symlink(p("target"), p("link-to-dir"));
    ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(make_socket(p("sock")));
    spit(p("\xff\xfe raw"), "");
    // Set after the write, because writing would change the time again. 4294967295 is 2^32 - 1,
    // the largest unsigned 32-bit value.
    ASSERT_TRUE(set_mtime(p("file"), 4294967295));
    spit(p("old"), "");
    // One day before 1970: the listing answers 0 for it, not a negative time.
    ASSERT_TRUE(set_mtime(p("old"), -86400));

    Json got = list(tmp.path());
    std::vector<std::string> names;
    for (const auto& e : got) names.push_back(e["name"]);
    // "link-to-dir" stands among the files because it counts as no folder. The raw name comes last
    // because its shown form starts with 0xEF, above ASCII.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "target", "fifo", "file", "link-to-dir", "old", "sock",
                                               file_name_text("\xff\xfe raw")}));
    // A name that is not listed gives a null Json, whose members differ from the expected values,
    // so the checks below fail instead of crashing.
    auto entry = [&](const std::string& n) {
        for (const auto& e : got)
            if (e["name"] == n) return e;
        return Json();
    };
    EXPECT_EQ(entry("file").dump(), R"({"name":"file","is_dir":false,"size":5,"modified":4294967295})");
    EXPECT_EQ(entry("link-to-dir")["is_dir"], false);  // links are not followed
    EXPECT_EQ(entry("old")["modified"], 0);
    EXPECT_EQ(entry("sub")["is_dir"], true);
}

TEST_F(LocalIo, ListingOfTheWorkingFolderAndOfMissingOnes) {
    spit(p("here"), "");
    auto old = fs::current_path();
    fs::current_path(tmp.path());
    Json empty = app.ok("sftp_list_files", {{"hostId", "LOCAL"}, {"path", ""}});
    Json dot = app.ok("sftp_list_files", {{"hostId", "LOCAL"}, {"path", "."}});
    // The working folder belongs to the whole process. It is put back before the first ASSERT,
    // whose early return would otherwise leave later tests inside a folder that is removed with
    // this one.
    fs::current_path(old);
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0]["name"], "here");
    EXPECT_EQ(dot, empty);

    EXPECT_EQ(app.err("sftp_list_files", {{"hostId", "LOCAL"}, {"path", p("missing").string()}}),
              errno_text(ENOENT));
    EXPECT_EQ(app.err("sftp_list_files", {{"hostId", "LOCAL"}, {"path", p("here").string()}}), errno_text(ENOTDIR));
    // The path is used untrimmed.
    EXPECT_EQ(app.err("sftp_list_files", {{"hostId", "LOCAL"}, {"path", " " + tmp.path().string()}}),
              errno_text(ENOENT));
    // The NUL is added as a counted string because in a literal it would end the text. Handed on
    // as a C string, the path would stop there and name the temporary folder, which exists.
    auto nul = app.err("sftp_list_files", {{"hostId", "LOCAL"}, {"path", tmp.path().string() + std::string(1, '\0') + "x"}});
    EXPECT_NE(nul.find("NUL"), std::string::npos) << nul;
}

// Entries removed between reading the folder and reading their metadata are left
// out; the listing itself never fails for it.
TEST_F(LocalIo, ListingWhileEntriesComeAndGo) {
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            for (int i = 0; i < 200; ++i) spit(p("churn" + std::to_string(i)), "");
            for (int i = 0; i < 200; ++i) ::unlink(p("churn" + std::to_string(i)).c_str());
        }
    });
    // Failures are counted, not asserted: returning from the loop would destroy a thread that is
    // still joinable, and that ends the process.
    int failures = 0;
    std::string last;
    for (int i = 0; i < 2000; ++i) {
        auto r = app.call("sftp_list_files", {{"hostId", "LOCAL"}, {"path", tmp.path().string()}});
        if (!r.ok) ++failures, last = r.body;
    }
    // The thread uses stop and the fixture by reference, so it has to finish before they go away.
    stop = true;
    churn.join();
    EXPECT_EQ(failures, 0) << last;
}

// Up to 2097152 bytes (2 MiB) come whole; with one byte more only the first 262144 (256 KiB) come
// and truncated is set. Size is 0 both times here, while the remote branch gives the real one.
TEST_F(LocalIo, ReadFollowsTheSizeRule) {
    std::string whole(2097152, 'a');
    whole[0] = 'S';
    spit(p("whole"), whole);
    auto r = app.ok("sftp_read_file", {{"hostId", "LOCAL"}, {"path", p("whole").string()}});
    EXPECT_EQ(r["truncated"], false);
    EXPECT_EQ(r["size"], 0);
    EXPECT_EQ(r["data"], base64_encode(whole));

    spit(p("large"), whole + "b");
    r = app.ok("sftp_read_file", {{"hostId", "LOCAL"}, {"path", p("large").string()}});
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["size"], 0);
    EXPECT_EQ(r["data"], base64_encode(std::string_view(whole).substr(0, 262144)));

    // A file with no size to go by is bounded as well.
    r = app.ok("sftp_read_file", {{"hostId", "LOCAL"}, {"path", "/dev/zero"}});
    // stat gives size 0 for /dev/zero although its data never ends, so the limit has to rest on
    // the bytes read.
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(base64_decode(r["data"].get<std::string>())->size(), 262144u);

    spit(p("empty"), "");
    EXPECT_EQ(app.ok("sftp_read_file", {{"hostId", "LOCAL"}, {"path", p("empty").string()}}).dump(),
              R"({"data":"","truncated":false,"size":0})");
    EXPECT_EQ(app.err("sftp_read_file", {{"hostId", "LOCAL"}, {"path", p("nope").string()}}), errno_text(ENOENT));
    EXPECT_EQ(app.err("sftp_read_file", {{"hostId", "LOCAL"}, {"path", tmp.path().string()}}), errno_text(EISDIR));
}

TEST_F(LocalIo, WriteCreatesAndReplaces) {
    EXPECT_EQ(app.ok("sftp_write_file", {{"hostId", "LOCAL"}, {"path", p("new").string()}, {"content", "h\xC3\xA9"}}),
              Json(nullptr));
    EXPECT_EQ(slurp(p("new")), "h\xC3\xA9");
    spit(p("long"), std::string(1000, 'x'));
    app.ok("sftp_write_file", {{"hostId", "LOCAL"}, {"path", p("long").string()}, {"content", "short"}});
    EXPECT_EQ(slurp(p("long")), "short");
    app.ok("sftp_write_file", {{"hostId", "LOCAL"}, {"path", p("long").string()}, {"content", ""}});
    EXPECT_EQ(slurp(p("long")), "");
    // A local write does not make missing parent folders; the remote one does.
    EXPECT_EQ(app.err("sftp_write_file", {{"hostId", "LOCAL"}, {"path", p("no/such").string()}, {"content", "x"}}),
              errno_text(ENOENT));
}

// A file must be created exclusively: an existing one gives EEXIST and keeps its bytes. Folders
// differ: missing parents are made on the way, and a folder that already exists is a success.
TEST_F(LocalIo, CreateNeverEmptiesAnExistingFile) {
    spit(p("kept"), "precious");
    EXPECT_EQ(app.err("sftp_create_entry", {{"hostId", "LOCAL"}, {"path", p("kept").string()}, {"isDir", false}}),
              errno_text(EEXIST));
    EXPECT_EQ(slurp(p("kept")), "precious");

    app.ok("sftp_create_entry", {{"hostId", "LOCAL"}, {"path", p("fresh").string()}, {"isDir", false}});
    EXPECT_TRUE(fs::is_regular_file(p("fresh")));
    EXPECT_EQ(fs::file_size(p("fresh")), 0u);

    app.ok("sftp_create_entry", {{"hostId", "LOCAL"}, {"path", p("a/b c/d").string()}, {"isDir", true}});
    EXPECT_TRUE(fs::is_directory(p("a/b c/d")));
    app.ok("sftp_create_entry", {{"hostId", "LOCAL"}, {"path", p("a").string()}, {"isDir", true}});  // exists: fine
    EXPECT_FALSE(app.err("sftp_create_entry", {{"hostId", "LOCAL"}, {"path", p("kept/x").string()}, {"isDir", true}}).empty());
    EXPECT_EQ(slurp(p("kept")), "precious");
}

TEST_F(LocalIo, CopyOfFilesAndRefusals) {
    spit(p("src"), "source bytes");
    app.ok("sftp_copy", {{"hostId", "LOCAL"}, {"src", p("src").string()}, {"dst", p("dst").string()}});
    EXPECT_EQ(slurp(p("dst")), "source bytes");
    spit(p("longer"), std::string(100, 'z'));
    app.ok("sftp_copy", {{"hostId", "LOCAL"}, {"src", p("src").string()}, {"dst", p("longer").string()}});
    EXPECT_EQ(slurp(p("longer")), "source bytes");

    // The same file under another spelling, or through a link, is refused and stays whole.
    fs::create_symlink(p("src"), p("alias"));
    // Comparing the texts would miss the link, so what each path leads to has to be compared. A
    // copy that opened the destination with truncation would empty the source before reading it.
    for (auto dst : {p("src").string(), tmp.path().string() + "/./src", p("alias").string()}) {
        EXPECT_EQ(app.err("sftp_copy", {{"hostId", "LOCAL"}, {"src", p("src").string()}, {"dst", dst}}),
                  "Copy refused: the destination is the source itself");
        EXPECT_EQ(slurp(p("src")), "source bytes");
    }

    fs::create_directory(p("folder"));
    EXPECT_EQ(app.err("sftp_copy", {{"hostId", "LOCAL"}, {"src", p("folder").string()}, {"dst", p("copy").string()}}),
              "Directory copy not supported locally yet");
    EXPECT_FALSE(fs::exists(p("copy")));
    EXPECT_EQ(app.err("sftp_copy", {{"hostId", "LOCAL"}, {"src", p("none").string()}, {"dst", p("copy").string()}}),
              errno_text(ENOENT));
}

TEST_F(LocalIo, RenameMovesAndReplaces) {
    spit(p("one"), "1");
    spit(p("two"), "2");
    fs::create_directory(p("dir"));
    app.ok("sftp_rename", {{"hostId", "LOCAL"}, {"src", p("one").string()}, {"dst", p("dir/one").string()}});
    EXPECT_EQ(slurp(p("dir/one")), "1");
    app.ok("sftp_rename", {{"hostId", "LOCAL"}, {"src", p("dir/one").string()}, {"dst", p("two").string()}});
    EXPECT_EQ(slurp(p("two")), "1");
    EXPECT_EQ(app.err("sftp_rename", {{"hostId", "LOCAL"}, {"src", p("one").string()}, {"dst", p("x").string()}}),
              errno_text(ENOENT));
}

// "outside" holds the file that must survive. One link to it lies inside the deleted tree and
// another is itself the path to delete, so both the walk and its starting point are tested.
TEST_F(LocalIo, DeleteNeverFollowsLinks) {
    fs::create_directories(p("outside/inner"));
    spit(p("outside/inner/keep"), "k");
    fs::create_directories(p("tree/sub"));
    spit(p("tree/sub/f"), "f");
    fs::create_directory_symlink(p("outside"), p("tree/sub/link"));
    fs::create_directory_symlink(p("outside"), p("top-link"));

    // A recursive delete of a link to a folder removes the link only.
    for (const char* slash : {"", "/"}) {
        // The first pass removed the link, so it is made again. With a trailing slash the system
        // resolves the link, and a delete that kept the slash would work on "outside" itself.
        if (*slash) fs::create_directory_symlink(p("outside"), p("top-link"));
        app.ok("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("top-link").string() + slash}, {"recursive", true}});
        // symlink_status looks at the link itself, where exists() on the plain path would follow
        // it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(p("top-link"))));
        EXPECT_EQ(slurp(p("outside/inner/keep")), "k");
    }
    app.ok("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("tree").string()}, {"recursive", true}});
    EXPECT_FALSE(fs::exists(fs::symlink_status(p("tree"))));
    EXPECT_EQ(slurp(p("outside/inner/keep")), "k");

    // Locally the flag has to fit the kind: a folder without recursion gives EISDIR, and a plain
    // file with recursion gives ENOTDIR. The remote branch accepts the latter.
    EXPECT_EQ(app.err("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("outside").string()}, {"recursive", false}}),
              errno_text(EISDIR));
    EXPECT_TRUE(fs::exists(p("outside/inner/keep")));
    spit(p("file"), "x");
    EXPECT_EQ(app.err("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("file").string()}, {"recursive", true}}),
              errno_text(ENOTDIR));
    ::chmod(p("file").c_str(), 0444);
    app.ok("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("file").string()}, {"recursive", false}});
    EXPECT_FALSE(fs::exists(p("file")));
    EXPECT_EQ(app.err("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("file").string()}, {"recursive", false}}),
              errno_text(ENOENT));
}

// A common limit is 1024 open files per process, so a delete holding one folder open per level
// would fail at 2000. The depth is checked first, so a tree cut short cannot pass for a deep one.
TEST_F(LocalIo, DeepTreeDeleted) {
    ASSERT_TRUE(make_deep_tree(p("deep"), 2000));
    ASSERT_EQ(inspect_deep_tree(p("deep")).levels, 2000);
    app.ok("sftp_delete", {{"hostId", "LOCAL"}, {"path", p("deep").string()}, {"recursive", true}});
    EXPECT_FALSE(fs::exists(p("deep")));
}

}  // namespace
}  // namespace pal::testing
