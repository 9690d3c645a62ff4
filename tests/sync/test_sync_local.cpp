// The local walk on real files: what is recorded, what is left out and why it fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/files.hpp"
#include "sync/local_scan.hpp"

namespace pal::sync {
namespace {

namespace fs = std::filesystem;
using pal::testing::TempDir;

// Makes missing parent folders first, so a path like "css/a.css" also creates the "css" entry the
// scan has to report. The stream is a temporary, closed at the end of the statement, so the full
// size is on disk before a scan reads it.
void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// ASSERT_EQ returns from this helper only, not from the calling test, and it needs a void
// function. With AT_SYMLINK_NOFOLLOW a link passed here would get the time itself and its target
// would keep its own.
void set_mtime(const fs::path& p, time_t t) {
    timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

// Sorted so that comparisons don't depend on the map's iteration order.
std::vector<std::string> keys(const TreeMap& m) {
    std::vector<std::string> k;
    for (const auto& [key, v] : m) k.push_back(key);
    std::sort(k.begin(), k.end());
    return k;
}

TEST(LocalScan, RecordsFilesAndFoldersFollowingLinksAndSkipsOtherKinds) {
    TempDir t;
    const fs::path base = t.path() / "site";
    write(base / "index.html", "hello");
    write(base / "css/a.css", "abc");
    fs::create_directories(base / "empty");
    write(t.path() / "outside/shared.txt", "1234567");
    // The target lies outside the base, so "linked/shared.txt" can only appear if the walk goes
    // through the link and builds keys from the link's name.
    fs::create_directory_symlink(t.path() / "outside", base / "linked");
    fs::create_symlink(base / "index.html", base / "alias.html");
    ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
    // This link resolves to a character device: following links must not bring in something that
    // is neither file nor folder.
    fs::create_symlink("/dev/zero", base / "zero");
    set_mtime(base / "index.html", 1'600'000'000);
    write(base / "old.txt", "x");
    // One day before the epoch. The expected mtime is 0, where a plain cast of -86400 to unsigned
    // would give a huge time. The time is set after write(), which would otherwise replace it with
    // the current one.
    set_mtime(base / "old.txt", -86400);

    auto r = scan_local_tree(base.string(), {});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(keys(*r), (std::vector<std::string>{"alias.html", "css", "css/a.css", "empty", "index.html", "linked",
                                                  "linked/shared.txt", "old.txt"}));
    EXPECT_EQ(r->at("index.html").size, 5u);
    EXPECT_EQ(r->at("index.html").mtime, 1'600'000'000u);
    EXPECT_FALSE(r->at("index.html").is_dir);
    EXPECT_EQ(r->at("alias.html").size, 5u);  // the target's metadata
    EXPECT_TRUE(r->at("linked").is_dir);
    EXPECT_EQ(r->at("linked/shared.txt").size, 7u);
    EXPECT_EQ(r->at("old.txt").mtime, 0u);  // before 1970

    // A base given with its trailing "/" yields the same keys.
    auto slash = scan_local_tree(base.string() + "/", {});
    ASSERT_TRUE(slash);
    EXPECT_EQ(keys(*slash), keys(*r));
}

TEST(LocalScan, ExcludesMatchThePathBelowTheBase) {
    TempDir t;
    // The base's own name holds the default exclude "target".
    const fs::path base = t.path() / "target-app";
    write(base / "src/main.rs", "fn main(){}");
    write(base / "target/debug/app", "bin");
    write(base / ".git/HEAD", "ref");
    write(base / ".github/ci.yml", "on: push");
    // Excluded although no part of the path equals ".git": the text occurs inside the name, as it
    // does in ".github".
    write(base / "a.gitignore", "*");
    // Stays in the result, since matching is case-sensitive.
    write(base / "Node_Modules/x.js", "1");
    write(base / "node_modules/y.js", "2");
    write(base / "node_modules/\xFF.js", "3");  // not UTF-8, but excluded
    write(base / "caf\xE9.txt", "4");           // not UTF-8: keyed by its own bytes

    std::vector<std::string> ex = {"node_modules", ".git", "target"};
    auto r = scan_local_tree(base.string(), ex);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(keys(*r),
              (std::vector<std::string>{"Node_Modules", "Node_Modules/x.js", "caf\xE9.txt", "src", "src/main.rs"}));
    // An exclude matches the text the page shows for the name: U+FFFD is in it.
    ex.push_back("\xEF\xBF\xBD");
    // Only "caf\xE9.txt" drops out compared with the first scan: its lone \xE9 byte is shown as
    // U+FFFD.
    auto shown = scan_local_tree(base.string(), ex);
    ASSERT_TRUE(shown);
    EXPECT_EQ(keys(*shown), (std::vector<std::string>{"Node_Modules", "Node_Modules/x.js", "src", "src/main.rs"}));

    const std::vector<std::string> all = {""};
    auto none = scan_local_tree(base.string(), all);
    ASSERT_TRUE(none);
    // Leaving out everything is a success with an empty map, not an error.
    EXPECT_TRUE(none->empty());
}

TEST(LocalScan, FailuresStopTheWalk) {
    TempDir t;
    EXPECT_EQ(scan_local_tree((t.path() / "missing").string(), {}).error().text(), "Local path not found");

    write(t.path() / "file.txt", "x");
    auto file_base = scan_local_tree((t.path() / "file.txt").string(), {});
    ASSERT_TRUE(file_base);
    // A base that is a file gives an empty tree, unlike a missing base, which is an error.
    EXPECT_TRUE(file_base->empty());

    const fs::path loop = t.path() / "loop";
    fs::create_directories(loop / "a");
    // Following this link would lead to a/up/a/up and so on without end, so the scan has to fail
    // and name both the link and the ancestor.
    fs::create_directory_symlink(loop, loop / "a/up");
    auto l = scan_local_tree(loop.string(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(),
              "File system loop found: " + (loop / "a/up").string() + " points to an ancestor " + loop.string());

    // A folder of its own, so the loop above can't be what fails this scan.
    const fs::path dangling = t.path() / "dangling";
    fs::create_directories(dangling);
    fs::create_symlink(dangling / "nowhere", dangling / "broken");
    auto d = scan_local_tree(dangling.string(), {});
    // A broken link fails the whole scan, while the pipe in the first test is silently skipped.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(),
              "IO error for operation on " + (dangling / "broken").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace pal::sync
