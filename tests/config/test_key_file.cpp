// The key file on real files: its three forms, first creation (also by racing
// processes), wrapping under a master password, and interrupted rewrites.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "config/key_envelope.hpp"
#include "config/security.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "util/encoding.hpp"
#include "util/files.hpp"

using namespace pal;
using namespace pal::config;
using pal::testing::LogCapture;
using pal::testing::TempDir;

namespace {

// ASSERT_TRUE returns from this helper only, so after a failed write the calling test is marked as
// failed but carries on.
void write_text(const std::filesystem::path& p, std::string_view text) {
    ASSERT_TRUE(write_file_atomic(p, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

std::string read_text(const std::filesystem::path& p) { return read_file(p).value(); }

// Builds a compact JSON array of equal numbers: numbers(3) gives [7,7,7]. A value of 256 makes
// entries that do not fit in a byte.
std::string numbers(int count, int value = 7) {
    std::string s = "[";
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(value);
    return s + "]";
}

// The mask drops the file type bits. If stat fails, the zeroed struct gives mode 0, which matches
// no expected mode.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// With no file present, loading creates a random key, stores it and returns it in one call.
TEST(KeyFile, FirstStartCreatesPlainEnvelope) {
    TempDir dir;
    auto key_file = dir.path() / "palisandrix.key";
    auto status = load_data_key(key_file);
    ASSERT_TRUE(status) << status.error().text();
    ASSERT_FALSE(status->protected_by_password());
    std::string text = read_text(key_file);
    // Rebuilds the exact text from the returned key, which pins the format down to the byte:
    // decimal numbers and no white space.
    std::string expected = "{\"Plain\":[";
    for (int i = 0; i < 32; ++i) expected += (i ? "," : "") + std::to_string((*status->key)[i]);
    EXPECT_EQ(text, expected + "]}");
    // The key lies in plain form here, so only the owner may read or write the file.
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "inventory.dat"));
    // Reading it again yields the same key and leaves the file as it is.
    auto again = load_data_key(key_file);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->key, *status->key);
    EXPECT_EQ(read_text(key_file), text);
}

TEST(KeyFile, RawKeyOf32BytesIsReplacedByItsEnvelope) {
    TempDir dir;
    auto key_file = dir.path() / "palisandrix.key";
    const std::string raw = "this text is exactly 32 bytes!!!";
    // The length is what marks a file as a raw key, so a slip in the literal should fail here and
    // not further down.
    ASSERT_EQ(raw.size(), 32u);
    write_text(key_file, raw);
    auto status = load_data_key(key_file);
    ASSERT_TRUE(status);
    EXPECT_EQ(std::string(status->key->begin(), status->key->end()), raw);
    // Loading has rewritten the file: the same bytes now stand in a Plain envelope, so the key did
    // not change with the format.
    auto env = read_key_envelope(read_text(key_file));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->kind, KeyEnvelope::Kind::Plain);
    EXPECT_EQ(std::string(env->key.begin(), env->key.end()), raw);
    EXPECT_FALSE(key_file_is_encrypted(key_file));
}

// Each row is written to a file and put through load_data_key, key_file_is_encrypted and
// unlock_data_key. Loading gives a short general error, while unlocking passes on the parser's
// detail, so a row needs an expectation for both.
TEST(KeyFile, EnvelopeTable) {
    struct Case {
        const char* what;
        std::string text;
        std::string load;    // "Ready", "Protected" or the error text of load_data_key
        std::string unlock;  // "ok", or a prefix of unlock_data_key's error (with "pw")
    };
    // Sound in shape but not in content: 48 numbers match a 32-byte key plus a 16-byte tag, yet
    // they are filler, so authentication fails and unlocking says "Invalid Password".
    const std::string enc_obj =
        R"({"Encrypted":{"salt":"c2FsdHNhbHRzYWx0c2FsdA","nonce":)" + numbers(12) + R"(,"ciphertext":)" + numbers(48) + "}}";
    // Loading an encrypted envelope checks only its structure. A bad salt, an 11-byte nonce or a
    // short ciphertext therefore still loads as "Protected" and fails at unlock. No text here is
    // 32 bytes long, as it could then pass for a raw key.
    const std::vector<Case> cases = {
        {"empty file", "", "Invalid key file format", "EOF while parsing a value"},
        {"plain 32", R"({"Plain":)" + numbers(32) + "}", "Ready", "ok"},
        {"plain 32 with white space", " {\n\t\"Plain\" : " + numbers(32) + " }\r\n", "Ready", "ok"},
        {"plain 31", R"({"Plain":)" + numbers(31) + "}", "Corrupted key length", "Corrupted key length"},
        {"plain 33", R"({"Plain":)" + numbers(33) + "}", "Corrupted key length", "Corrupted key length"},
        {"plain 256", R"({"Plain":)" + numbers(32, 256) + "}", "Invalid key file format", "invalid value: integer `256`"},
        {"lower-case variant", R"({"plain":)" + numbers(32) + "}", "Invalid key file format", "unknown variant `plain`"},
        {"bare string", R"("Plain")", "Invalid key file format", "invalid type"},
        {"empty object", "{}", "Invalid key file format", "invalid length 0"},
        {"two members", R"({"Plain":)" + numbers(32) + R"(,"Encrypted":[]})", "Invalid key file format",
         "invalid length 2"},
        {"number", "5", "Invalid key file format", "invalid type: integer `5`"},
        {"encrypted object", enc_obj, "Protected", "Invalid Password"},
        {"encrypted array form", R"({"Encrypted":["c2FsdHNhbHRzYWx0c2FsdA",)" + numbers(12) + "," + numbers(48) + "]}",
         "Protected", "Invalid Password"},
        {"encrypted extra member", R"({"Encrypted":{"x":[{}],"salt":"c2FsdHNhbHRzYWx0c2FsdA","nonce":)" + numbers(12) +
                                       R"(,"ciphertext":)" + numbers(48) + "}}",
         "Protected", "Invalid Password"},
        {"encrypted array of 2", R"({"Encrypted":["c2FsdHNhbHRzYWx0c2FsdA",[]]})", "Invalid key file format",
         "invalid length 2, expected struct variant KeyEnvelope::Encrypted with 3 elements"},
        {"encrypted missing salt", R"({"Encrypted":{"nonce":[],"ciphertext":[]}})", "Invalid key file format",
         "missing field `salt`"},
        {"encrypted repeated nonce", R"({"Encrypted":{"salt":"abcd","nonce":[],"nonce":[],"ciphertext":[]}})",
         "Invalid key file format", "duplicate field `nonce`"},
        {"encrypted as string", R"({"Encrypted":"x"})", "Invalid key file format",
         "invalid type: a string, expected struct variant KeyEnvelope::Encrypted"},
        {"damaged salt", R"({"Encrypted":{"salt":"a!","nonce":[],"ciphertext":[]}})", "Protected", "Salt string"},
        {"salt valid but under 8 bytes", R"({"Encrypted":{"salt":"abcdef","nonce":[],"ciphertext":[]}})", "Protected",
         "Argon2 error: "},
        {"nonce of 11", R"({"Encrypted":{"salt":"c2FsdHNhbHRzYWx0c2FsdA","nonce":)" + numbers(11) +
                            R"(,"ciphertext":)" + numbers(48) + "}}",
         "Protected", "Invalid nonce length"},
        {"ciphertext under 16 bytes", R"({"Encrypted":{"salt":"c2FsdHNhbHRzYWx0c2FsdA","nonce":)" + numbers(12) +
                                          R"(,"ciphertext":[1,2]}})",
         "Protected", "Invalid Password"},
        {"encrypted with stray character", enc_obj + "x", "Invalid key file format", "trailing characters"},
    };
    for (const auto& c : cases) {
        // Names the row in failure messages. An ASSERT that fails still ends the whole test, so
        // later rows do not run.
        SCOPED_TRACE(c.what);
        // A new folder for each row keeps one row's file from affecting the next.
        TempDir dir;
        auto key_file = dir.path() / "palisandrix.key";
        write_text(key_file, c.text);
        auto status = load_data_key(key_file);
        if (c.load == "Ready") {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_FALSE(status->protected_by_password());
        } else if (c.load == "Protected") {
            ASSERT_TRUE(status) << status.error().text();
            EXPECT_TRUE(status->protected_by_password());
        } else {
            ASSERT_FALSE(status);
            EXPECT_EQ(status.error().text(), c.load);
        }
        EXPECT_EQ(read_text(key_file), c.text);  // only the raw form is ever rewritten
        // A file that cannot be parsed counts as not encrypted; only the "Protected" rows answer
        // true.
        EXPECT_EQ(key_file_is_encrypted(key_file), c.load == "Protected");
        // Unlocking is tried on all rows, also those that loading refused, because it reads the
        // file by itself. Plain keys open with whatever password is given.
        auto key = unlock_data_key(key_file, "pw");
        if (c.unlock == "ok") {
            EXPECT_TRUE(key) << key.error().text();
        } else {
            ASSERT_FALSE(key);
            // Matches anywhere in the message, so a row needs to quote only the telling part.
            EXPECT_NE(key.error().text().find(c.unlock), std::string::npos) << key.error().text();
        }
        EXPECT_EQ(read_text(key_file), c.text);
    }
}

TEST(KeyFile, RawKeyIsNotAcceptedByUnlock) {
    TempDir dir;
    auto key_file = dir.path() / "palisandrix.key";
    // The right length for a raw key, but unlock_data_key reads envelopes only. A raw file has to
    // go through load_data_key first, which converts it.
    write_text(key_file, std::string(32, 'k'));
    EXPECT_FALSE(unlock_data_key(key_file, "x"));
    EXPECT_FALSE(key_file_is_encrypted(key_file));
}

TEST(KeyFile, PasswordWrapAndUnwrap) {
    TempDir dir;
    auto key_file = dir.path() / "palisandrix.key";
    // auto copies the key out of the temporary result, which is gone after this statement.
    auto key = *load_data_key(key_file)->key;
    LogCapture logs;
    // The outer spaces are there on purpose: the trimmed form is tried below and must fail.
    const std::string password = " s3cret pass ";
    ASSERT_TRUE(set_key_password(key_file, key, password));
    std::string first = read_text(key_file);
    auto env = read_key_envelope(first);
    ASSERT_TRUE(env);
    ASSERT_EQ(env->kind, KeyEnvelope::Kind::Encrypted);
    // 16 bytes are 128 bits, which take 22 Base64 characters without padding. The ciphertext is
    // the 32-byte key plus a 16-byte tag, 48 in all.
    EXPECT_EQ(env->salt.size(), 22u);
    EXPECT_EQ(env->nonce.size(), 12u);
    EXPECT_EQ(env->ciphertext.size(), 48u);
    EXPECT_EQ(first.find(' '), std::string::npos);
    EXPECT_TRUE(first.starts_with("{\"Encrypted\":{\"salt\":\""));
    EXPECT_EQ(mode_of(key_file), 0600u);
    EXPECT_TRUE(key_file_is_encrypted(key_file));
    // A protected file is not an error for loading: the call succeeds but has no key to give until
    // the password is supplied.
    auto status = load_data_key(key_file);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->protected_by_password());

    // Spaces belong to the password.
    auto good = unlock_data_key(key_file, password);
    ASSERT_TRUE(good) << good.error().text();
    EXPECT_EQ(*good, key);
    EXPECT_EQ(unlock_data_key(key_file, "s3cret pass").error().text(), "Invalid Password");
    EXPECT_EQ(unlock_data_key(key_file, "").error().text(), "Invalid Password");

    // A fresh salt and nonce every time.
    ASSERT_TRUE(set_key_password(key_file, key, password));
    // Key and password are the same as before, so only new random values can make the text differ.
    EXPECT_NE(read_text(key_file), first);

    // A ciphertext of the tag alone, right for the password: no key inside to unwrap.
    {
        // Keeps the salt and nonce of the valid envelope and replaces only the ciphertext, so the
        // password still derives the matching wrapping key.
        KeyEnvelope tag_only = *read_key_envelope(read_text(key_file));
        Nonce12 nonce{};
        std::copy(tag_only.nonce.begin(), tag_only.nonce.end(), nonce.begin());
        auto kek = derive_key_encryption_key(password, tag_only.salt).value();
        // Sealing nothing under the same associated data yields a tag that verifies. The refusal
        // must then come from the length of the decrypted key, 0 bytes instead of 32.
        tag_only.ciphertext = aes_gcm_seal(kek, nonce, {}, as_bytes(kKeyFileAad)).value();
        ASSERT_EQ(tag_only.ciphertext.size(), 16u);
        write_text(key_file, write_key_envelope(tag_only));
        EXPECT_EQ(unlock_data_key(key_file, password).error().text(), "Invalid Password");
    }

    // A password of only spaces counts as none and leaves a plain file. The call is given the key
    // itself, so it need not open the tag-only envelope it replaces.
    ASSERT_TRUE(set_key_password(key_file, key, std::string("    ")));
    EXPECT_FALSE(key_file_is_encrypted(key_file));
    // Encrypts again first, so that the removal by nullopt has something to remove.
    ASSERT_TRUE(set_key_password(key_file, key, std::string("pw12")));
    ASSERT_TRUE(set_key_password(key_file, key, std::nullopt));
    EXPECT_FALSE(key_file_is_encrypted(key_file));
    auto plain = unlock_data_key(key_file, "anything");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, key);

    std::string log = logs.text();
    // A blank password and a missing one both end in a plain file but are logged differently,
    // "Set: None (Plain)" and "Removed: Plain".
    EXPECT_NE(log.find("palisandrix::config::security Master Password Set: Encrypted"), std::string::npos) << log;
    EXPECT_NE(log.find("palisandrix::config::security Master Password Set: None (Plain)"), std::string::npos);
    EXPECT_NE(log.find("palisandrix::config::security Master Password Removed: Plain"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(log.find("pw12"), std::string::npos);
    // The key must not reach the log either, at least not in its hex form.
    EXPECT_EQ(log.find(hex_encode(key)), std::string::npos);
}

// Eight processes find no key file at the same moment. Each must return the key that ends up on
// disk, or data sealed by a loser of the race could not be opened later.
TEST(KeyFile, RacingFirstStartsAgreeOnOneKey) {
    TempDir dir;
    auto key_file = dir.path() / "palisandrix.key";
    constexpr int kChildren = 8;
    int go[2], results[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(go[1]);
            // The read returns only when every write end of the pipe is closed. Each child closes
            // its inherited copy first, or it would keep itself and the others waiting for ever.
            char c;
            (void)!::read(go[0], &c, 1);  // all start together when the pipe closes
            auto status = load_data_key(key_file);
            std::string line = status ? hex_encode(*status->key) : "error:" + status.error().text();
            // 64 hex digits and a newline make 65 bytes, sent in one write. Pipe writes this small
            // are atomic, so lines from different children cannot mix.
            line += "\n";
            (void)!::write(results[1], line.data(), line.size());
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    ::close(go[0]);
    ::close(results[1]);
    ::close(go[1]);
    // Waiting before reading cannot block the children, as 8 lines of 65 bytes, 520 in all, fit in
    // the pipe's buffer.
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    std::string all;
    char buf[4096];
    // The loop ends at end of file, which needs the parent's own write end closed as well as those
    // of the finished children.
    for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(results[0]);
    auto file_key = load_data_key(key_file);
    ASSERT_TRUE(file_key);
    std::string expected;
    // The lines should all be equal, so the order in which the children finish does not matter.
    for (int i = 0; i < kChildren; ++i) expected += hex_encode(*file_key->key) + "\n";
    EXPECT_EQ(all, expected);
}

// A rewrite cut short by the file-size limit leaves the previous key file whole.
TEST(KeyFile, InterruptedRewriteKeepsOldFile) {
    TempDir dir;
    auto key_file = dir.path() / "palisandrix.key";
    auto key = *load_data_key(key_file)->key;
    std::string before = read_text(key_file);
    // The size limit is set in a child because it cannot be raised again there and would hinder
    // the later tests.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal kills the process. Ignored, it lets the write fail with an error
        // that set_key_password can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // Far below what the envelope needs: 48 ciphertext numbers take at least 48 digits and 47
        // commas, 95 bytes, so the write must break off part way.
        rlimit lim{40, 40};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = set_key_password(key_file, key, std::string("new password"));
        ::_exit(r ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 means that the call returned an error; 0 would mean that the limit never took effect.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_text(key_file), before);
    auto again = load_data_key(key_file);
    ASSERT_TRUE(again);
    // The old envelope must still load to the same key, not merely have the same text.
    EXPECT_EQ(*again->key, key);
    // No temporary file is left behind.
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
    // The one file is the key file itself, so a leftover from the failed write would make it two.
    EXPECT_EQ(files, 1);
}
