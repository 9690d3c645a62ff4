/*
 * Checks the helpers for encodings, names, files and JSON against results written out by hand, and
 * file names also over many generated byte strings. Where a conversion has two directions they are
 * tested together: the decoder must take back what the encoder gives and refuse spellings it would
 * not write. The file tests work in a temporary folder of their own and judge by what is left on
 * disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include <map>

#include "support/files.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

using namespace pal;

TEST(Util, Base64RoundTripAndStrictness) {
    // The lengths 0 to 6 meet each remainder modulo 3 twice, and so each amount of padding.
    for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        auto enc = base64_encode(s);
        auto dec = base64_decode(enc);
        ASSERT_TRUE(dec);
        EXPECT_EQ(std::string(dec->begin(), dec->end()), s);
    }
    EXPECT_EQ(base64_encode(std::string("foob")), "Zm9vYg==");
    // Refused in turn: padding one short, a character outside the alphabet, data after padding,
    // and leftover bits that are not zero (`Zg==` is the only spelling of `f`).
    for (const char* bad : {"Zm9vYg=", "Zm9v!g==", "Zg=a", "Zh=="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Util, UuidForms) {
    auto u = Uuid::random_v4();
    auto text = u.to_string();
    EXPECT_EQ(text.size(), 36u);
    // Index 14 opens the third group (8 + 1 + 4 + 1), where the version digit stands.
    EXPECT_EQ(text[14], '4');
    std::string simple;
    for (char c : text)
        if (c != '-') simple += c;
    for (std::string form : {text, simple, "{" + text + "}", "urn:uuid:" + text, to_lower_ascii(text)})
        EXPECT_EQ(Uuid::parse(form), u) << form;
    EXPECT_FALSE(Uuid::parse("not-a-uuid"));
    // Without its first digit the text is 35 long, which is none of the accepted lengths.
    EXPECT_FALSE(Uuid::parse(text.substr(1)));
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(Util, TrimUnicodeAndUtf8) {
    EXPECT_EQ(trim_unicode("\u3000 \t pw \u00a0\n"), "pw");
    EXPECT_EQ(trim_unicode(" \u2003 "), "");
    EXPECT_TRUE(is_valid_utf8("héllo"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

// The escape of one byte that is not part of a character: U+FFFD and its tag.
static std::string esc(unsigned char b) {
    // b must be 0x80 or more. The tag is U+E0100 plus b - 0x80: 0xFF gives k = 127, so the last
    // two bytes are 0x85 and 0xBF; 0x80 gives 0x84 and 0x80.
    const unsigned k = b - 0x80u;
    return std::string("\xEF\xBF\xBD\xF3\xA0") + static_cast<char>(0x84 + (k >> 6)) + static_cast<char>(0x80 + (k & 0x3F));
}

TEST(Util, FileNamesRoundTripUnchangedUtf8AndNoTwoNamesAlike) {
    // tag0 is the tag that esc() writes for byte 0x80, so lead + tag0 is the same text as
    // esc(0x80).
    const std::string lead = "\xEF\xBF\xBD", tag0 = "\xF3\xA0\x84\x80";
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"plain.txt", "plain.txt"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\x89"},
        {lead + ".txt", lead + ".txt"},        // a real U+FFFD alone stays
        {tag0 + "x", tag0 + "x"},              // so does a tag alone
        {lead + "a" + tag0, lead + "a" + tag0},
        {"bad\xFF.txt", "bad" + esc(0xFF) + ".txt"},
        {"\x80", esc(0x80)},
        {"\xC3", esc(0xC3)},                                     // cut short
        {"\xE2\x82x", esc(0xE2) + esc(0x82) + "x"},              // cut short inside
        {"\xED\xA0\x80", esc(0xED) + esc(0xA0) + esc(0x80)},     // a surrogate
        {"\xC0\xAF", esc(0xC0) + esc(0xAF)},                     // overlong "/"
        {"\xF4\x90\x80\x80", esc(0xF4) + esc(0x90) + esc(0x80) + esc(0x80)},  // past U+10FFFF
        {"d\xFE/f\xFF", "d" + esc(0xFE) + "/f" + esc(0xFF)},     // a path: each part alone
        // A real U+FFFD right before a tag would read as an escape: its bytes are escaped.
        {lead + tag0, esc(0xEF) + esc(0xBF) + esc(0xBD) + tag0},
    };
    // Each row is checked both ways, so the text must be the expected one and must also lead back
    // to the very same bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(file_name_text(c.bytes), c.text) << c.bytes;
        auto back = file_name_bytes(c.text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, c.bytes);
    }
    // Texts no listing writes: escapes that spell a character (U+00E9, U+FFFD itself).
    for (const std::string& t : {esc(0xC3) + esc(0xA9), "a" + esc(0xEF) + esc(0xBF) + esc(0xBD)}) {
        // The bytes C3 A9 are a whole character, which file_name_text writes plainly. Were the
        // escaped spelling accepted too, two texts would name one file.
        auto r = file_name_bytes(t);
        ASSERT_FALSE(r) << t;
        EXPECT_TRUE(r.error().text().starts_with("Refused name ")) << r.error().text();
        EXPECT_TRUE(is_valid_utf8(r.error().text()));
    }

    // No two byte strings share a text: every string of up to two bytes, and every
    // join of up to three pieces that sit at the edges of the escape.
    std::vector<std::string> inputs{""};
    // Together with the empty string this makes 1 + 256 + 65536 inputs, NUL bytes included.
    for (int a = 0; a < 256; ++a) {
        inputs.push_back(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) inputs.push_back({static_cast<char>(a), static_cast<char>(b)});
    }
    // These include the first and last tags (84 80 and 85 BF), the character just past the last
    // one (86 80), halves of the lead and of a tag, and C3 with A9, which form a character only
    // when joined. The twelve pieces add 12 * 12 * 12 = 1728 inputs.
    const std::string pieces[] = {lead, tag0, "\xF3\xA0\x85\xBF", "\xF3\xA0", "\xEF\xBF", "\xFF", "\xC3",
                                  "\xA9", "a", "/", esc(0x80), "\xF3\xA0\x86\x80"};
    for (const auto& x : pieces)
        for (const auto& y : pieces)
            for (const auto& z : pieces) inputs.push_back(x + y + z);
    std::map<std::string, std::string> seen;
    for (const auto& in : inputs) {
        std::string text = file_name_text(in);
        ASSERT_TRUE(is_valid_utf8(text)) << in;
        auto back = file_name_bytes(text);
        ASSERT_TRUE(back) << in;
        ASSERT_EQ(*back, in);
        // Valid UTF-8 must come through unchanged unless it holds U+FFFD followed by F3 A0, the
        // start of a tag. The test skips that whole group, though only some of it needs escaping.
        if (is_valid_utf8(in) && in.find(lead + "\xF3\xA0") == std::string::npos) {
            ASSERT_EQ(text, in);
        }
        auto [it, fresh] = seen.emplace(text, in);
        // The same input can be built twice: lead + tag0 + esc(0x80) equals esc(0x80) + lead +
        // tag0. Only a different input with the same text is a fault.
        ASSERT_TRUE(fresh || it->second == in) << "two names alike: " << text;
    }
}

TEST(Util, ByteArrayJson) {
    std::string out;
    // 9 and 10, 99 and 100 are where the number of digits changes; 0 and 255 are the ends of the
    // range.
    const unsigned char bytes[] = {0, 9, 10, 99, 100, 255};
    append_byte_array(out, bytes, sizeof bytes);
    EXPECT_EQ(out, "[0,9,10,99,100,255]");
    EXPECT_EQ(dump_json(Json("bad \xff")), "\"bad \xef\xbf\xbd\"");
}

TEST(Util, AtomicAndExclusiveWrites) {
    pal::testing::TempDir dir;
    auto p = dir.path() / "f.dat";
    std::string a = "first", b = "second";
    ASSERT_TRUE(write_file_atomic(p, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size())));
    // The second write meets an existing file and must replace all of it.
    ASSERT_TRUE(write_file_atomic(p, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size())));
    EXPECT_EQ(*read_file(p), "second");
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Only the owner may read or write the file, also after it has been replaced.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    bool existed = false;
    EXPECT_FALSE(write_file_exclusive(p, std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                                      &existed));
    // The flag lets a caller tell a name already in use from other failures; the contents must
    // stay `second`.
    EXPECT_TRUE(existed);
    EXPECT_EQ(*read_file(p), "second");
    // No temporary files are left behind.
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++n;
    EXPECT_EQ(n, 1);
}

// Builds one folder that may be removed and a set of near misses, each differing from it in one
// respect: lock, mode, name, being a link, age or owner. Only `palisandrix-Ab12Cd` may go.
TEST(Util, StalePrivateTempFoldersGoOnlyWhenOursAndUnlocked) {
    namespace fs = std::filesystem;
    pal::testing::TempDir dir;
    const fs::path base = dir.path(), outside = base / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    // create_directories is subject to the umask, so chmod sets the exact mode the case needs.
    auto folder = [&](const std::string& name, mode_t mode) {
        fs::create_directories(base / name);
        ::chmod((base / name).c_str(), mode);
        return base / name;
    };
    fs::path crashed = folder("palisandrix-Ab12Cd", 0700);
    std::ofstream(crashed / "left.part") << "x";
    fs::create_directories(crashed / "sub");
    // The removal has to delete this link itself; following it would empty `outside`, which the
    // last check would notice.
    fs::create_symlink(outside, crashed / "sub" / "link");
    fs::path running = folder("palisandrix-Run123", 0700);
    pal::UniqueFd held(::open(running.c_str(), O_RDONLY | O_DIRECTORY));
    // The lock belongs to this open descriptor, so another open of the folder cannot take it, even
    // in this process. `held` keeps it until the test ends.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    folder("palisandrix-Open12", 0755);
    folder("palisandrix-toolong", 0700);
    folder("other-Ab12Cd", 0700);
    fs::create_symlink(outside, base / "palisandrix-Link12");
    folder("palisandrix-New123", 0700);  // changed just now: maybe a running older build's
    // In byte order, to match the sorted listing below: capitals come before small letters, so
    // `Run123` stands before `toolong`.
    std::vector<std::string> kept = {"other-Ab12Cd", "outside", "palisandrix-Link12", "palisandrix-New123",
                                     "palisandrix-Open12", "palisandrix-Run123", "palisandrix-toolong"};
    // Giving a folder to another user needs root, so other runs leave this case out. Index 6 puts
    // the name between `Run123` and `toolong`, where the sorting has it.
    if (::geteuid() == 0) {  // another user's folder, whatever its name and mode
        fs::path theirs = folder("palisandrix-Them12", 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        kept.insert(kept.begin() + 6, "palisandrix-Them12");
    }

    // Set back one hour, and only after the folders are filled, since adding an entry renews a
    // folder's modification time. New123 is left out to stay recent; without root Them12 does not
    // exist and its call fails without effect.
    const timeval old_times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    for (const char* name : {"palisandrix-Ab12Cd", "palisandrix-Run123", "palisandrix-Open12", "palisandrix-toolong",
                             "other-Ab12Cd", "palisandrix-Them12"})
        ::utimes((base / name).c_str(), old_times);
    pal::remove_stale_private_temp_dirs(base);
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(base)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(*pal::read_file(outside / "keep.txt"), "keep");
}

TEST(Util, JsonInputNestingLimitAndFaults) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The limit itself is allowed: kMaxJsonDepth levels parse, and one more is refused.
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
    auto deep = parse_json(nested(kMaxJsonDepth + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "nested deeper than 256 levels");

    // Far past the limit nothing deep is built, and the member that held it is named.
    JsonInput in = read_json_input(R"({"id":7,"args":)" + nested(100000) + R"(,"cmd":"c"})", "id");
    EXPECT_TRUE(in.too_deep);
    ASSERT_TRUE(in.error);
    EXPECT_EQ(in.error->text(), "`args` nested deeper than 256 levels");
    EXPECT_EQ(in.deep_member, "args");
    EXPECT_EQ(in.value["id"], 7);  // the rest of the line is still read
    EXPECT_EQ(in.value["cmd"], "c");

    // A syntax fault keeps its position; a member read whole before it is salvaged.
    in = read_json_input(R"({"id":{"a":[1]},"cmd":})", "id");
    EXPECT_FALSE(in.too_deep);
    ASSERT_TRUE(in.error);
    // Column 23 is the closing brace, found where the value of `cmd` should begin.
    EXPECT_TRUE(in.error->text().starts_with("parse error at line 1, column 23: ")) << in.error->text();
    EXPECT_EQ(in.salvaged, Json::parse(R"({"a":[1]})"));
    // The input ends inside the value of `id`, so there is no whole member to salvage.
    EXPECT_FALSE(read_json_input(R"({"id":[1,)", "id").salvaged);
}
