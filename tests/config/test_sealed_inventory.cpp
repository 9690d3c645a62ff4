// The sealed inventory file on real files: layout, tamper detection, short files,
// multi-frame payloads and a save interrupted by the file-size limit.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "config/sealed_inventory.hpp"
#include "support/files.hpp"
#include "util/files.hpp"

using namespace pal;
using namespace pal::config;
using pal::testing::TempDir;

namespace {

// Counts upward from `seed`, so seed 1 gives 1, 2, 3 and so on, and the cast wraps after 255. Two
// different seeds give keys that differ in every byte.
DataKey test_key(std::uint8_t seed) {
    DataKey k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
    return k;
}

// Ids are random, so two calls never stand for the same inventory: a test that compares contents
// has to keep the one it saved. Passwords differ from host to host, so a mix-up between records
// would show.
AppConfig sample_inventory(int hosts) {
    AppConfig c;
    for (int i = 0; i < hosts; ++i) {
        HostConfig h;
        h.id = Uuid::random_v4();
        h.name = "host-" + std::to_string(i);
        h.hostname = "10.0.0." + std::to_string(i % 250);
        h.username = "admin";
        h.password = "pw-" + std::to_string(i);
        c.hosts[h.id] = h;
    }
    // Contains a single backslash, which has to survive JSON escaping on the way out and back.
    c.blocked_devices = {"USB\\VID_0000"};
    return c;
}

// Returns void because ASSERT_TRUE needs that. A failed write ends this helper but not the test
// that called it.
void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    ASSERT_TRUE(write_file_atomic(p, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// Seals `plaintext` the way the file does, to build payloads our writer never makes.
std::string seal_file(const DataKey& key, const std::string& plaintext) {
    Nonce12 nonce{};
    // A constant will do, since the loader takes the nonce from the file's first 12 bytes.
    for (auto& b : nonce) b = 0x42;
    // The additional data must be the loader's own, or the tag would not match and no test would
    // get past decryption.
    auto sealed = aes_gcm_seal(key, nonce, as_bytes(plaintext), as_bytes(kInventoryAad)).value();
    return std::string(nonce.begin(), nonce.end()) + std::string(sealed.begin(), sealed.end());
}

}  // namespace

// Saves one inventory twice under one key, so any difference between the files comes from sealing
// and not from the contents.
TEST(SealedInventory, RoundTripAndFreshNonce) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(1);
    AppConfig c = sample_inventory(3);
    ASSERT_TRUE(save_inventory(c, path, key));
    std::string first = read_file(path).value();
    ASSERT_TRUE(save_inventory(c, path, key));
    std::string second = read_file(path).value();
    // The cipher adds no padding, so equal JSON gives equal length although the bytes differ.
    EXPECT_EQ(first.size(), second.size());
    EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
    EXPECT_NE(first.substr(12), second.substr(12));

    // Layout: nonce, then ciphertext of exactly one level-3 frame, then the tag.
    auto compressed = zstd_compress(app_config_to_json(c), 3).value();
    // 12 bytes of nonce and 16 of tag. This holds only while the JSON is the same at each writing
    // and the file uses level 3.
    EXPECT_EQ(second.size(), 12 + compressed.size() + 16);

    auto back = load_inventory(path, key);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->hosts.size(), 3u);
    EXPECT_EQ(back->blocked_devices, c.blocked_devices);
    for (const auto& [id, h] : c.hosts) EXPECT_EQ(back->hosts.at(id).password, h.password);

    struct stat st {};
    ::stat(path.c_str(), &st);
    // The file holds passwords, so only its owner may read or write it. The mask drops the file
    // type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Walks through nonce, ciphertext and tag alike. The same message is expected for damage and for a
// wrong key, since a failed tag check cannot tell them apart.
TEST(SealedInventory, EveryFlippedByteAndWrongKeyAreRefused) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(1);
    ASSERT_TRUE(save_inventory(sample_inventory(1), path, key));
    const std::string good = read_file(path).value();
    for (std::size_t i = 0; i < good.size(); ++i) {
        std::string bad = good;
        // Flipping one bit changes the byte whatever its value, and starting from `good` each time
        // keeps it the only fault.
        bad[i] = static_cast<char>(bad[i] ^ 0x01);
        write_bytes(path, bad);
        auto r = load_inventory(path, key);
        ASSERT_FALSE(r) << "byte " << i;
        EXPECT_EQ(r.error().text(), "Invalid key or corrupted inventory file") << "byte " << i;
    }
    // The undamaged file goes back first, so the key is the only thing wrong in the next check.
    write_bytes(path, good);
    EXPECT_EQ(load_inventory(path, test_key(2)).error().text(), "Invalid key or corrupted inventory file");
    write_bytes(path, good.substr(0, good.size() - 1));
    EXPECT_EQ(load_inventory(path, key).error().text(), "Invalid key or corrupted inventory file");
}

// A missing file, or one too short for a nonce, loads as an empty inventory. From 12 bytes on, the
// contents have to open.
TEST(SealedInventory, MissingAndShortFiles) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(1);
    auto none = load_inventory(path, key);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->hosts.empty());
    // Loading must not create the file; that is left to the first save.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The two ends of the range below a whole nonce.
    for (std::size_t n : {0u, 11u}) {
        write_bytes(path, std::string(n, 'x'));
        auto r = load_inventory(path, key);
        ASSERT_TRUE(r) << n;
        EXPECT_TRUE(r->hosts.empty());
    }
    write_bytes(path, std::string(12, 'x'));
    EXPECT_EQ(load_inventory(path, key).error().text(), "Invalid key or corrupted inventory file");
    // A nonce and a tag only, even one that is right for the key: no ciphertext to open.
    const std::string tag_only = seal_file(key, "");
    // 12 bytes of nonce, no ciphertext and 16 of tag.
    ASSERT_EQ(tag_only.size(), 28u);
    write_bytes(path, tag_only);
    EXPECT_EQ(load_inventory(path, key).error().text(), "Invalid key or corrupted inventory file");
}

TEST(SealedInventory, SizeCapOnLoad) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(4);
    const std::string refused = "Inventory larger than 64 MiB refused";
    // A few KB of stream that would unpack to just over the cap.
    std::string huge(kMaxInventoryBytes + 1, ' ');
    // Sealed with the right key, so decryption succeeds and the refusal comes from the unpacked
    // size.
    write_bytes(path, seal_file(key, zstd_compress(huge, 3).value()));
    // Proves that the stored size cannot be the reason for the refusal.
    EXPECT_LT(std::filesystem::file_size(path), 64u * 1024);
    EXPECT_EQ(load_inventory(path, key).error().text(), refused);

    // The cap itself is the limit, across frames too.
    const std::string two = zstd_compress(std::string(600, 'a'), 3).value() + zstd_compress(std::string(400, 'b'), 3).value();
    // 600 + 400 is exactly 1000 and passes, while a limit of 999 fails. Each frame alone would
    // fit, so the limit must apply to their sum.
    EXPECT_EQ(zstd_decompress_stream(two, 1000).value().size(), 1000u);
    EXPECT_FALSE(zstd_decompress_stream(two, 999));
}

TEST(SealedInventory, SizeCapOnSave) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(4);
    // Never written, so never moved aside as unreadable on the next start.
    AppConfig big = sample_inventory(1);
    // The name alone fills the cap, so the JSON around it takes the total over.
    std::string huge(kMaxInventoryBytes, ' ');
    big.hosts.begin()->second.name = std::move(huge);
    // A good file is there first, so the test can show that a refused save leaves it untouched.
    ASSERT_TRUE(save_inventory(sample_inventory(1), path, key));
    const std::string before = read_file(path).value();
    EXPECT_EQ(save_inventory(big, path, key).error().text(), "Inventory larger than 64 MiB refused");
    EXPECT_EQ(read_file(path).value(), before);
}

TEST(SealedInventory, PayloadForms) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(3);
    std::string json = app_config_to_json(sample_inventory(2));
    const std::size_t half = json.size() / 2;
    // Cut in the middle, neither half is JSON by itself, so the frames must be unpacked and joined
    // before parsing. The differing levels show that the loader does not depend on level 3.
    std::string two_frames =
        zstd_compress(json.substr(0, half), 3).value() + zstd_compress(json.substr(half), 19).value();
    write_bytes(path, seal_file(key, two_frames));
    auto r = load_inventory(path, key);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->hosts.size(), 2u);

    std::string one = zstd_compress(json, 3).value();
    // Every plaintext here is sealed correctly, so each fault lies behind the tag check: in
    // unpacking or in the JSON.
    struct Case {
        const char* what;
        std::string plaintext;
    };
    for (const Case& c : {Case{"cut inside a frame", one.substr(0, one.size() - 3)},
                          Case{"not zstd", "{\"hosts\":{}}"}, Case{"frame then junk", one + "junk"},
                          Case{"JSON fault", zstd_compress("{\"hosts\":{}}", 3).value()}}) {
        SCOPED_TRACE(c.what);
        write_bytes(path, seal_file(key, c.plaintext));
        auto bad = load_inventory(path, key);
        ASSERT_FALSE(bad);
        // Someone with the right key must not be told that it is wrong.
        EXPECT_NE(bad.error().text(), "Invalid key or corrupted inventory file");
        EXPECT_FALSE(bad.error().text().empty());
    }
    write_bytes(path, seal_file(key, zstd_compress("{\"hosts\":{}}", 3).value()));
    // `{"hosts":{}}` is 12 characters long. The missing field is noticed at the closing brace,
    // hence column 12.
    EXPECT_EQ(load_inventory(path, key).error().text(), "missing field `serial_profiles` at line 1 column 12");
}

// Saving does not make the folder; it reports that the file could not be created.
TEST(SealedInventory, SaveIntoMissingFolderFailsToCreate) {
    TempDir dir;
    auto r = save_inventory(AppConfig{}, dir.path() / "no-such-folder" / "inventory.dat", test_key(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to create inventory file");
}

TEST(SealedInventory, InterruptedSaveLeavesOldFileLoadable) {
    TempDir dir;
    auto path = dir.path() / "inventory.dat";
    auto key = test_key(5);
    ASSERT_TRUE(save_inventory(sample_inventory(2), path, key));
    const std::string before = read_file(path).value();
    // The size limit applies to a whole process, so only a child takes it on and the parent can
    // still write files.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal would kill the child. Ignored, it lets the write fail with an
        // error that save_inventory can return.
        std::signal(SIGXFSZ, SIG_IGN);
        // Ten bytes more than the old file, far too few for 500 hosts, so writing starts and then
        // breaks off.
        rlimit lim{static_cast<rlim_t>(before.size() + 10), static_cast<rlim_t>(before.size() + 10)};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // The child leaves through _exit, so neither the test framework's exit work nor the
        // destructor of `dir` runs in it.
        auto r = save_inventory(sample_inventory(500), path, key);
        // The text of a failed write is the system's own.
        ::_exit(!r && r.error().text() != "Failed to create inventory file" ? 3 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 means that the save failed after the file was created; success or a failure to create
    // gives 0.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(read_file(path).value(), before);
    auto r = load_inventory(path, key);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->hosts.size(), 2u);
}
