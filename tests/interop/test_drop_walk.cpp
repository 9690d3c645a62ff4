// Dropped files and folders on a real file system: the URI list, the walk's rules for
// links, special files and names, and the event payload.
#include "interop/drop_walk.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pal::interop;

// Makes the parent folders, so a test can name a deep path directly. The stream is a temporary,
// closed and flushed by the end of its statement, before any walk looks at the file.
void write(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

using Placed = std::vector<std::pair<std::string, std::string>>;

// Each file as {folder relative to the drop, name}.
Placed placed(const DropWalk& w) {
    Placed out;
    // Keeps the walk's order, so comparisons against this list check the order as well as the
    // content.
    for (const auto& f : w.files) out.emplace_back(f.upload_rel_path, f.name);
    return out;
}

// The result points into `w` and is good only as long as that lives. Null means no such refusal,
// which the tests assert on before they read it.
const RefusedEntry* refused_named(const DropWalk& w, const std::string& name) {
    for (const auto& r : w.refused)
        if (r.name == name) return &r;
    return nullptr;
}

TEST(DropUris, FileUrisBecomeLocalPathsAndTheRestIsRefused) {
    // Mixes CR LF with a bare LF. Of the eleven lines, five become paths and four are refused; the
    // comment and the blank line count as neither.
    DropUris u = parse_uri_list(
        "# a comment\r\n"
        "file:///home/u/a%20b.txt\r\n"
        "file://localhost/tmp/caf%C3%A9\r\n"
        "\r\n"
        "file:/single/slash\n"
        "FILE:///upper/Case\r\n"
        "https://example.com/x\r\n"
        "file://elsewhere.example/etc/passwd\r\n"
        "file:///broken%2\r\n"
        "file:///nul%00byte\r\n"
        "file:///odd%ff%fe\r\n");
    // The scheme matches in any case while the path keeps its own, as "/upper/Case" shows. Escapes
    // are decoded to raw bytes, so %ff%fe survives although it is not UTF-8.
    EXPECT_EQ(u.paths, (std::vector<std::string>{"/home/u/a b.txt", "/tmp/caf\xC3\xA9", "/single/slash", "/upper/Case",
                                                 "/odd\xff\xfe"}));
    ASSERT_EQ(u.refused.size(), 4u);
    // Refusals keep the order of the list: the web address, the foreign host, the cut-off escape
    // "%2", and %00, which would end a C path early.
    EXPECT_EQ(u.refused[0].local_path, "https://example.com/x");
    EXPECT_EQ(u.refused[0].error, "Not a local file");
    EXPECT_EQ(u.refused[1].error, "Not a local file");
    EXPECT_EQ(u.refused[2].error, "Invalid file URI");
    EXPECT_EQ(u.refused[3].error, "Invalid file URI");
}

// GoogleTest makes a new fixture object for each test, so every test starts from a fresh tree and
// may add to it freely.
class DropWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        write(root_ / "plain.txt", "plain");
        write(root_ / "outside.txt");
        write(root_ / "proj" / "a.txt");
        write(root_ / "proj" / "src" / "b.c");
        write(root_ / "proj" / "src" / "deep" / "c.h");
        write(root_ / "proj" / ".hidden");
        fs::create_directories(root_ / "proj" / "empty");
        fs::create_symlink(root_ / "outside.txt", root_ / "proj" / "to-file");
        fs::create_symlink("..", root_ / "proj" / "src" / "up");  // a loop, if followed
        // Beside "proj", not inside it, so a walk of "proj" never meets this link.
        fs::create_symlink(root_ / "proj", root_ / "proj-link");
        fs::create_symlink(root_ / "nowhere", root_ / "proj" / "dangling");
        // Opening a pipe for reading blocks until a writer comes, so a walk that tried it would
        // hang the test instead of refusing the entry.
        ASSERT_EQ(::mkfifo((root_ / "proj" / "pipe").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    }
    DropWalk walk(std::vector<std::string> paths) { return walk_dropped(paths); }

    pal::testing::TempDir tmp_;
    fs::path root_;
};

TEST_F(DropWalkTest, AFileIsTakenPlainAndAFolderWithItsNameAndOnlyItsRegularFiles) {
    fs::create_directories(root_ / "proj" / "nest" / "inner");
    fs::create_directories(root_ / "bare");
    // The trailing slash on "proj" must not cost the folder its name: the upload paths below still
    // start with "proj".
    DropWalk w = walk({(root_ / "plain.txt").string(), (root_ / "proj").string() + "/", (root_ / "bare").string()});
    // Folders that no file's upload makes: the innermost of a chain of empty ones is enough.
    EXPECT_EQ(w.empty_folders, (std::vector<std::string>{"proj/empty", "proj/nest/inner", "bare"}));
    ASSERT_FALSE(w.files.empty());
    EXPECT_EQ(w.files[0].local_path, (root_ / "plain.txt").string());
    EXPECT_EQ(w.files[0].name, "plain.txt");
    EXPECT_EQ(w.files[0].upload_rel_path, "");
    // A file carries the folder it sits in, not its own path.
    EXPECT_EQ(placed(w), (Placed{{"", "plain.txt"},
                                 {"proj", ".hidden"},
                                 {"proj", "a.txt"},
                                 {"proj/src", "b.c"},
                                 {"proj/src/deep", "c.h"},
                                 {"proj", "to-file"}}));
    EXPECT_EQ(w.files[3].local_path, (root_ / "proj" / "src" / "b.c").string());
    EXPECT_EQ(w.files[3].name, "b.c");
    // The link to a file is uploaded under the link's name, with the file's bytes.
    EXPECT_EQ(w.files[5].local_path, (root_ / "proj" / "to-file").string());

    // These are the link "up", the pipe and the dangling link inside "proj"; the pipe beside
    // "proj" was not dropped and must not appear.
    ASSERT_EQ(w.refused.size(), 3u);
    const RefusedEntry* up = refused_named(w, "up");
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->error, "Link to a folder, not followed");
    EXPECT_EQ(up->local_path, (root_ / "proj" / "src" / "up").string());
    ASSERT_NE(refused_named(w, "pipe"), nullptr);
    EXPECT_EQ(refused_named(w, "pipe")->error, "Not a regular file or folder (a named pipe)");
    ASSERT_NE(refused_named(w, "dangling"), nullptr);
    EXPECT_EQ(refused_named(w, "dangling")->error, "Broken link: No such file or directory (os error 2)");
}

TEST_F(DropWalkTest, ADroppedLinkIsTakenAsWhatItNames) {
    // A link to a folder is followed when it is the dropped item itself, unlike one met during the
    // walk. Paths keep the link's name and are not resolved to "proj".
    DropWalk w = walk({(root_ / "proj-link").string()});
    // The six files of the test above without "plain.txt", which is not dropped here.
    EXPECT_EQ(w.files.size(), 5u);
    EXPECT_EQ(w.files[0].upload_rel_path, "proj-link");
    EXPECT_EQ(w.files[0].name, ".hidden");
    EXPECT_EQ(w.files[0].local_path, (root_ / "proj-link" / ".hidden").string());
}

TEST_F(DropWalkTest, SpecialAndMissingEntriesAreRefusedWithTheirReason) {
    const fs::path socket_path = root_ / "sock";
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    // bind creates the socket's entry in the file system, which is what the walk finds.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    DropWalk w =
        walk({(root_ / "pipe").string(), socket_path.string(), "/dev/null", (root_ / "missing").string(), "/"});
    ::close(s);
    EXPECT_TRUE(w.files.empty());
    std::vector<std::string> errors;
    for (const auto& r : w.refused) errors.push_back(r.name + ": " + r.error);
    // Refusals follow the order of the drop. "/" has no last path component, so its name is empty
    // and its line begins with the colon.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "pipe: Not a regular file or folder (a named pipe)",
                          "sock: Not a regular file or folder (a socket)",
                          "null: Not a regular file or folder (a character device)",
                          "missing: No such file or directory (os error 2)",
                          ": A folder without a name cannot be uploaded",
                      }));
}

// Names that are not UTF-8 are taken with their bytes; the payload writes them as the
// listings do, so the upload command reads back the same bytes.
TEST_F(DropWalkTest, NamesThatAreNotUtf8AreTakenAndWrittenAsTheListingsDo) {
    write(root_ / "names" / "ok.txt");
    write(root_ / "names" / "bad\xff.txt");
    write(root_ / "names" / "sub\xfe" / "inner.txt");
    write(root_ / "top\xff.txt");
    DropWalk w = walk({(root_ / "names").string(), (root_ / "top\xff.txt").string()});
    EXPECT_TRUE(w.refused.empty());
    EXPECT_EQ(placed(w), (Placed{{"names", "bad\xff.txt"}, {"names", "ok.txt"}, {"names/sub\xfe", "inner.txt"},
                                 {"", "top\xff.txt"}}));
    pal::Json p = files_dropped_payload(0, 0, w);
    // Byte 0xFF is written as U+FFFD followed by U+E017F, and 0xFE as U+FFFD followed by U+E017E.
    // The second character keeps the two apart; U+FFFD alone would lose which byte it was.
    const std::string ff = "\xEF\xBF\xBD\xF3\xA0\x85\xBF", fe = "\xEF\xBF\xBD\xF3\xA0\x85\xBE";
    EXPECT_EQ(p["files"][0]["name"], "bad" + ff + ".txt");
    EXPECT_EQ(p["files"][0]["localPath"], root_.string() + "/names/bad" + ff + ".txt");
    // Folder names in the upload path are written the same way as file names.
    EXPECT_EQ(p["files"][2]["uploadRelPath"], "names/sub" + fe);
    EXPECT_EQ(p["files"][3]["localPath"], root_.string() + "/top" + ff + ".txt");
}

TEST_F(DropWalkTest, PayloadCarriesPositionFilesAndRefusals) {
    DropWalk w = walk({(root_ / "plain.txt").string(), (root_ / "pipe").string()});
    pal::Json p = files_dropped_payload(12.5, 40, w);
    // Comparing the text fixes the order of the members and the number format too: 40 is written
    // as 40.0, and the empty folder list is an empty array, not left out.
    EXPECT_EQ(pal::dump_json(p), R"J({"x":12.5,"y":40.0,"files":[{"localPath":")J" + (root_ / "plain.txt").string() +
                                     R"J(","name":"plain.txt","uploadRelPath":""}],"emptyFolders":[],"refused":[{"localPath":")J" +
                                     (root_ / "pipe").string() +
                                     R"J(","name":"pipe","error":"Not a regular file or folder (a named pipe)"}]})J");
}

}  // namespace
