// The dry run's decision for every pairing, the order of the plan, its JSON form,
// the reader of actions sent back, and the relative-path check of the execution.
#include <gtest/gtest.h>

#include "sync/action_reader.hpp"
#include "sync/paths.hpp"
#include "sync/plan.hpp"
#include "util/json.hpp"

namespace pal::sync {
namespace {

// State of one side of a pairing. None is handed to decide() as a null pointer, while Dir sets the
// is_dir flag of the entry. Failure messages print the value as a number: 0 absent, 1 file, 2
// folder.
enum class Kind { None, File, Dir };

// Flattens a decision so that a table row can hold it as one string, such as "Upload/New/100",
// with "-" for no action. The path is left out, so these comparisons do not cover rel_path.
std::string describe(const std::optional<SyncAction>& a) {
    if (!a) return "-";
    return a->direction + "/" + a->reason + "/" + std::to_string(a->size);
}

TEST(SyncDecision, EveryRowInBothModesAcrossTheTolerance) {
    // L.size 100; R.size 100 ("same") or 70. dt = L.mtime - R.mtime.
    struct Row {
        Kind l, r;
        // Chooses R.size, 100 or 70. It shows in the expected text where the action carries the
        // remote size, as a download does.
        bool same_size;
        int dt;
        const char* mirror;
        const char* bidi;
    };
    std::vector<Row> rows;
    // -2 and 2 sit exactly on the tolerance, -3 and 3 just past it. With both sizes this gives 10
    // combinations for each of the 7 pairings below, which must come out the same whatever the
    // times.
    const int dts[] = {-3, -2, 2, 3, 10};
    for (int dt : dts) {
        for (bool same : {true, false}) {
            // Folder against anything, file against folder: nothing, whatever the times.
            rows.push_back({Kind::Dir, Kind::Dir, same, dt, "-", "-"});
            rows.push_back({Kind::Dir, Kind::File, same, dt, "-", "-"});
            rows.push_back({Kind::File, Kind::Dir, same, dt, "-", "-"});
            // One side only.
            rows.push_back({Kind::Dir, Kind::None, same, dt, "CreateDir/New Dir/0", "CreateDir/New Dir/0"});
            rows.push_back({Kind::File, Kind::None, same, dt, "Upload/New/100", "Upload/New/100"});
            // A folder found only on the remote gives no action in either mode: mirror does not
            // delete it and bidirectional does not create it locally.
            rows.push_back({Kind::None, Kind::Dir, same, dt, "-", "-"});
            rows.push_back({Kind::None, Kind::File, same, dt, "DeleteRemote/Extraneous/0",
                            same ? "Download/New Remote/100" : "Download/New Remote/70"});
        }
    }
    // File against file: the tolerance is 2 s either way.
    rows.push_back({Kind::File, Kind::File, true, -3, "-", "Download/Newer Remote/100"});
    // The remote is 3 s newer. Mirror ignores that and still uploads because the sizes differ,
    // whereas bidirectional fetches the remote copy and so reports its 70 bytes.
    rows.push_back({Kind::File, Kind::File, false, -3, "Upload/Size Mismatch/100", "Download/Newer Remote/70"});
    rows.push_back({Kind::File, Kind::File, true, -2, "-", "-"});
    // Exactly 2 s still counts as the same time, so the size decides. The local copy then wins in
    // both modes, even though the remote one is slightly newer.
    rows.push_back({Kind::File, Kind::File, false, -2, "Upload/Size Mismatch/100", "Upload/Size Mismatch/100"});
    rows.push_back({Kind::File, Kind::File, true, 2, "-", "-"});
    rows.push_back({Kind::File, Kind::File, false, 2, "Upload/Size Mismatch/100", "Upload/Size Mismatch/100"});
    rows.push_back({Kind::File, Kind::File, true, 3, "Upload/Newer Local/100", "Upload/Newer Local/100"});
    // The time is judged before the size: both differ here, and the reason given is the newer
    // local file.
    rows.push_back({Kind::File, Kind::File, false, 3, "Upload/Newer Local/100", "Upload/Newer Local/100"});
    rows.push_back({Kind::File, Kind::File, true, 10, "Upload/Newer Local/100", "Upload/Newer Local/100"});
    rows.push_back({Kind::File, Kind::File, false, 10, "Upload/Newer Local/100", "Upload/Newer Local/100"});
    rows.push_back({Kind::File, Kind::File, true, -10, "-", "Download/Newer Remote/100"});
    rows.push_back({Kind::File, Kind::File, false, -10, "Upload/Size Mismatch/100", "Download/Newer Remote/70"});

    for (const auto& row : rows) {
        const std::uint64_t base = 1'700'000'000;
        // The sum is unsigned, so a negative dt is converted modulo 2^64 and still lands right: dt
        // = -3 gives 1'700'000'007 against 1'700'000'010 on the remote.
        SyncFileMeta l{100, base + 10 + row.dt, row.l == Kind::Dir};
        SyncFileMeta r{row.same_size ? 100u : 70u, base + 10, row.r == Kind::Dir};
        // Both entries are built for each row; an absent side is expressed by the null pointer
        // alone.
        const SyncFileMeta* lp = row.l == Kind::None ? nullptr : &l;
        const SyncFileMeta* rp = row.r == Kind::None ? nullptr : &r;
        const std::string where = "L=" + std::to_string(int(row.l)) + " R=" + std::to_string(int(row.r)) +
                                  " same=" + std::to_string(row.same_size) + " dt=" + std::to_string(row.dt);
        EXPECT_EQ(describe(decide("k", lp, rp, false)), row.mirror) << where << " mirror";
        EXPECT_EQ(describe(decide("k", lp, rp, true)), row.bidi) << where << " bidirectional";
    }
    // Times at the ends of the range neither overflow nor wrap.
    SyncFileMeta big{1, UINT64_MAX, false}, zero{1, 0, false};
    // The gap here is UINT64_MAX, which read as a signed number would be -1 and fall within the
    // tolerance.
    EXPECT_EQ(describe(decide("k", &big, &zero, true)), "Upload/Newer Local/1");
    // Unsigned subtraction of the remote time from the local one would give 1 here, again within
    // the tolerance, and hide the newer remote file.
    EXPECT_EQ(describe(decide("k", &zero, &big, true)), "Download/Newer Remote/1");
    EXPECT_EQ(describe(decide("k", &zero, &big, false)), "-");
}

TEST(SyncDecision, OnlyTheExactWordSelectsBidirectional) {
    EXPECT_TRUE(is_bidirectional("bidirectional"));
    // Another case or a trailing space is enough to be refused, as the word is neither trimmed nor
    // folded.
    for (const char* m : {"mirror", "", "Bidirectional", "bidirectional ", "BIDIRECTIONAL"})
        EXPECT_FALSE(is_bidirectional(m)) << m;
}

TEST(SyncPlan, SortedByBytesWithTotalsAndExactJson) {
    // The non-zero sizes all differ, so a wrong total points to the entry that was added or lost.
    TreeMap local{{"b", {5, 100, false}},
                  {"a/b", {7, 100, false}},
                  {"a-b", {11, 100, false}},
                  {"a", {0, 100, true}},
                  {"same", {3, 100, false}},
                  {"\xC3\xA9", {1, 100, false}}};
    TreeMap remote{{"same", {3, 101, false}}, {"gone", {9, 100, false}}, {"only/dir", {0, 100, true}}};

    auto mirror = build_plan(local, remote, false);
    std::vector<std::string> order;
    for (const auto& a : mirror.actions) order.push_back(a.rel_path);
    // '-' is 0x2D and '/' is 0x2F, so "a-b" comes before "a/b", and 0xC3 sorts after ASCII as an
    // unsigned byte. A folder precedes its contents because its path is a prefix of theirs. "same"
    // is absent since 1 s is within the tolerance.
    EXPECT_EQ(order, (std::vector<std::string>{"a", "a-b", "a/b", "b", "gone", "\xC3\xA9"}));
    EXPECT_EQ(mirror.total_up_bytes, 5u + 7 + 11 + 1);
    // The deletion of "gone" moves no data, so its 9 bytes count in neither total.
    EXPECT_EQ(mirror.total_down_bytes, 0u);

    auto bidi = build_plan(local, remote, true);
    EXPECT_EQ(bidi.total_down_bytes, 9u);
    // The text is compared whole, which fixes the key order too. The entry with the accented name
    // is an ordinary literal because a raw string would not turn \xC3\xA9 into bytes; the output
    // must hold them unescaped.
    EXPECT_EQ(dump_json(to_json(bidi)),
              R"({"actions":[{"rel_path":"a","direction":"CreateDir","reason":"New Dir","size":0},)"
              R"({"rel_path":"a-b","direction":"Upload","reason":"New","size":11},)"
              R"({"rel_path":"a/b","direction":"Upload","reason":"New","size":7},)"
              R"({"rel_path":"b","direction":"Upload","reason":"New","size":5},)"
              R"({"rel_path":"gone","direction":"Download","reason":"New Remote","size":9},)"
              "{\"rel_path\":\"\xC3\xA9\",\"direction\":\"Upload\",\"reason\":\"New\",\"size\":1}],"
              R"("total_up_bytes":24,"total_down_bytes":9})");

    auto empty = build_plan({}, {}, false);
    EXPECT_EQ(dump_json(to_json(empty)), R"({"actions":[],"total_up_bytes":0,"total_down_bytes":0})");

    // A later remote entry of the same path wins.
    auto m = to_tree_map({{"x", 1, 1, false}, {"x", 2, 2, true}});
    EXPECT_EQ(m.at("x").size, 2u);
    EXPECT_TRUE(m.at("x").is_dir);
}

TEST(SyncActionReader, ObjectAndArrayFormsByTheirRules) {
    const SyncAction want{"a/b.txt", "Upload", "New", 12};
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted as `want`
    };
    // Objects may order their keys freely and carry unknown ones, but a missing or repeated field
    // is refused. Arrays are positional and need exactly four elements. The last size is
    // UINT64_MAX + 1.
    const Case cases[] = {
        {R"({"rel_path":"a/b.txt","direction":"Upload","reason":"New","size":12})", nullptr},
        {R"({"size":12,"reason":"New","direction":"Upload","rel_path":"a/b.txt"})", nullptr},
        {R"({"rel_path":"a/b.txt","direction":"Upload","reason":"New","size":12,"extra":[1,{"x":2}]})", nullptr},
        {R"(["a/b.txt","Upload","New",12])", nullptr},
        {R"({"rel_path":"a/b.txt","direction":"Upload","reason":"New"})", "missing field `size`"},
        {R"({"rel_path":"a/b.txt","direction":"Upload","reason":"New","size":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"rel_path":"a/b.txt","direction":"Upload","reason":"New","size":1.5})", "invalid type: floating point"},
        {R"({"rel_path":"a/b.txt","direction":"Upload","reason":"New","size":"12"})", "expected u64"},
        {R"({"rel_path":7,"direction":"Upload","reason":"New","size":12})", "expected a string"},
        {R"({"rel_path":"a","rel_path":"a/b.txt","direction":"Upload","reason":"New","size":12})",
         "duplicate field `rel_path`"},
        {R"(["a/b.txt","Upload","New"])", "invalid length 3, expected struct SyncAction with 4 elements"},
        {R"(["a/b.txt","Upload","New",12,5])", "trailing characters"},
        {R"("Upload")", "expected struct SyncAction"},
        {R"({"rel_path":"a","direction":"Upload","reason":"New","size":18446744073709551616})", "u64"},
    };
    for (const auto& c : cases) {
        auto r = sync_action_from_json(c.text);
        if (!c.error) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(*r, want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.text << " -> " << r.error().text();
        }
        // The parsed form agrees (a repeated key is merged by the parser before we see it).
        auto v = Json::parse(c.text, nullptr, false);
        if (!v.is_discarded() && std::string_view(c.text).find("\"rel_path\":\"a\",\"rel_path\"") == std::string::npos) {
            // Acceptance alone is compared, so the two readers may word a refusal differently.
            EXPECT_EQ(bool(sync_action_from_value(v)), c.error == nullptr) << c.text;
        }
    }
    auto list = sync_actions_from_value(Json::parse(R"([["a","CreateDir","New Dir",0],
        {"rel_path":"a/x","direction":"Upload","reason":"New","size":3}])"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // One bad element fails the whole list; the valid first action is not returned by itself.
    EXPECT_FALSE(sync_actions_from_value(Json::parse(R"([["a","CreateDir","New Dir",0],["b"]])")));
    EXPECT_FALSE(sync_actions_from_value(Json::parse(R"({"a":1})")));
}

TEST(SyncPaths, RelPathCheckAndJoins) {
    // Dots matter only when they make up a whole segment as "." or "..", so "a..b" and "a/..."
    // pass.
    for (const char* ok : {"a", "a/b.txt", "a..b", ".hidden/x", "..a/b", "a/...", "\xC3\xA9/x"})
        EXPECT_TRUE(check_rel_path(ok)) << ok;
    // The explicit length keeps the bytes after the NUL, which a plain C string would cut to "a".
    // The string must outlive the loop because the view in the list points into it.
    const std::string nul("a\0b", 3);
    // "a/.." is refused although it would not leave the base: segments are judged as written, not
    // resolved.
    for (std::string_view bad : {std::string_view(""), std::string_view(".."), std::string_view("../x"),
                                 std::string_view("a/../../x"), std::string_view("a/.."), std::string_view("/etc/x"),
                                 std::string_view("C:x"), std::string_view("c:/x"), std::string_view("a\\b"),
                                 std::string_view("a//b"), std::string_view("a/"), std::string_view(nul),
                                 std::string_view("."), std::string_view("./."), std::string_view("a/."),
                                 std::string_view("./a")}) {
        auto r = check_rel_path(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_NE(r.error().text().find(std::string(bad)), std::string::npos) << r.error().text();
    }
    EXPECT_EQ(trim_remote_base("/srv/www//"), "/srv/www");
    // The root trims to an empty string so that joining adds the single slash: "" and "x" give
    // "/x", not "//x".
    EXPECT_EQ(trim_remote_base("/"), "");
    EXPECT_EQ(remote_path_of(trim_remote_base("/"), "x"), "/x");
    EXPECT_EQ(remote_path_of(trim_remote_base("/srv/"), "a/b"), "/srv/a/b");
    EXPECT_EQ(remote_parent("/srv/a/b"), "/srv/a");
    // The parent of a top-level entry takes the same empty form as the trimmed root.
    EXPECT_EQ(remote_parent("/x"), "");
    EXPECT_EQ(local_path_of("/home/u/site", "a/b").string(), "/home/u/site/a/b");
}

}  // namespace
}  // namespace pal::sync
