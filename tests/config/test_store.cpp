// The configuration store on a real data folder: locked and unlocked starts, unlock,
// the update pattern, failed saves, and unreadable inventories kept aside.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config/sealed_inventory.hpp"
#include "config/store.hpp"
#include "support/files.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

using namespace pal;
using namespace pal::config;
using pal::testing::TempDir;

namespace {

// Collects log lines as "LEVEL target|message" while it lives. Create it before the call whose
// messages matter, since earlier ones are not kept.
struct LogCapture {
    LogCapture() {
        log::set_filter("info");
        // The observer holds `this`, so the destructor has to take it out before the members go
        // away.
        log::set_observer([this](log::Level level, std::string_view target, std::string_view msg) {
            std::lock_guard g(m);
            // Indexed by the number of the level, so the order must match log::Level.
            const char* names[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
            lines.push_back(std::string(names[static_cast<int>(level)]) + " " + std::string(target) + "|" +
                            std::string(msg));
        });
    }
    ~LogCapture() { log::set_observer({}); }
    // Compares whole lines, so level, target and wording must all agree.
    bool has(const std::string& line) {
        std::lock_guard g(m);
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Guards `lines` between the observer, which runs wherever something is logged, and has().
    std::mutex m;
    std::vector<std::string> lines;
};

// Each call makes a new id, so saving the result adds a host. To replace one, a test saves the
// same object again.
HostConfig make_host(std::string name) {
    HostConfig h;
    h.id = Uuid::random_v4();
    h.name = std::move(name);
    h.password = "secret";
    return h;
}

// Matches by prefix, as the rest of the name is chosen when the file is moved aside.
std::vector<std::filesystem::path> set_aside_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().starts_with("inventory.dat.unreadable-")) out.push_back(e.path());
    return out;
}

// Needs a key file that an earlier ConfigStore::load has made and that has no password yet, since
// the key is read from it without one. The data key itself stays the same, so an inventory saved
// before still opens after unlocking.
void lock_with_password(const std::filesystem::path& dir, const std::string& password) {
    auto key = load_data_key(dir / "palisandrix.key").value().key.value();
    ASSERT_TRUE(set_key_password(dir / "palisandrix.key", key, password));
}

}  // namespace

// Starting in an empty folder writes the key at once, but the inventory only when something is
// saved.
TEST(Store, FirstStartIsUnlockedAndWritesInventoryOnFirstUpdate) {
    TempDir dir;
    auto store = ConfigStore::load(dir.path());
    EXPECT_FALSE(store->is_locked());
    EXPECT_TRUE(store->current_key().has_value());
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "palisandrix.key"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "inventory.dat"));
    auto h = make_host("a");
    ASSERT_TRUE(store->save_host(h));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "inventory.dat"));
    // A restart reads the saved host back.
    auto again = ConfigStore::load(dir.path());
    EXPECT_EQ(again->snapshot().hosts.at(h.id).name, "a");
}

TEST(Store, ProtectedStartIsLockedUntilUnlocked) {
    TempDir dir;
    {
        // The inner scope ends this store before its key file is changed.
        auto store = ConfigStore::load(dir.path());
        ASSERT_TRUE(store->save_host(make_host("kept")));
    }
    lock_with_password(dir.path(), "open sesame");
    // Installed before the load, because the message about the lock is logged during it.
    LogCapture logs;
    auto store = ConfigStore::load(dir.path());
    EXPECT_TRUE(logs.has("INFO palisandrix::config::store|App Locked. Waiting for password."));
    EXPECT_TRUE(store->is_locked());
    EXPECT_FALSE(store->current_key());
    EXPECT_TRUE(store->snapshot().hosts.empty());
    // Each way of changing the inventory has to be refused, or a locked store's empty inventory
    // could be saved over the real one.
    EXPECT_EQ(store->save_host(make_host("x")).error().text(), "Cannot update while locked");
    EXPECT_EQ(store->delete_host(Uuid::nil()).error().text(), "Cannot update while locked");
    EXPECT_EQ(store->save_serial_device("d", "n", std::nullopt).error().text(), "Cannot update while locked");
    EXPECT_EQ(store->save_app_config(AppConfig{}).error().text(), "Cannot update while locked");

    // A space at the end makes it a different password: nothing is trimmed.
    EXPECT_EQ(store->unlock("open sesame ").error().text(), "Invalid Password");
    EXPECT_TRUE(store->is_locked());
    auto ok = store->unlock("open sesame");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_FALSE(store->is_locked());
    EXPECT_EQ(store->snapshot().hosts.size(), 1u);
    EXPECT_EQ(store->snapshot().hosts.begin()->second.name, "kept");
    // Covers the failed attempt as well, since that text contains the right password.
    for (const auto& l : logs.lines) EXPECT_EQ(l.find("open sesame"), std::string::npos) << l;
}

TEST(Store, UnlockWithoutInventoryGivesEmptyInventory) {
    TempDir dir;
    // Called only for the key file it leaves behind; the store itself is dropped at once.
    ConfigStore::load(dir.path());
    lock_with_password(dir.path(), "pw-1234");
    auto store = ConfigStore::load(dir.path());
    ASSERT_TRUE(store->unlock("pw-1234"));
    EXPECT_FALSE(store->is_locked());
    EXPECT_TRUE(store->snapshot().hosts.empty());
}

// A key file that is JSON but holds no usable key gives a locked store and an error in the log,
// while load still returns.
TEST(Store, KeyErrorAtStartLocks) {
    TempDir dir;
    ASSERT_TRUE(write_file_atomic(dir.path() / "palisandrix.key", as_bytes("{\"plain\":[]}")));
    LogCapture logs;
    auto store = ConfigStore::load(dir.path());
    EXPECT_TRUE(store->is_locked());
    EXPECT_TRUE(logs.has("ERROR palisandrix::config::store|Critical Key Error: Invalid key file format"));
}

// The start goes on with an empty inventory, so the next save would write over the damaged file if
// it had not been moved.
TEST(Store, UnreadableInventoryAtStartIsKeptAside) {
    TempDir dir;
    ConfigStore::load(dir.path());
    const std::string damaged(100, 'z');
    // 100 bytes is more than nonce and tag together, so the file counts as damaged and not as too
    // short, which would load as empty without a warning.
    ASSERT_TRUE(write_file_atomic(dir.path() / "inventory.dat", as_bytes(damaged)));
    LogCapture logs;
    auto store = ConfigStore::load(dir.path());
    EXPECT_TRUE(logs.has("WARN palisandrix::config::store|Failed to decrypt inventory: Invalid key or corrupted "
                         "inventory file. Using default."));
    EXPECT_FALSE(store->is_locked());
    EXPECT_TRUE(store->snapshot().hosts.empty());
    // The save that could have destroyed the old bytes; the checks below look for them afterwards.
    ASSERT_TRUE(store->save_host(make_host("new")));
    auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).value(), damaged);
    // The new file opens on a restart and holds just the host saved after the damage.
    EXPECT_EQ(ConfigStore::load(dir.path())->snapshot().hosts.size(), 1u);
}

// Here the fault shows up at unlock, because a locked start cannot open the inventory yet.
TEST(Store, UnlockWithDamagedInventoryFailsAndKeepsTheBytes) {
    TempDir dir;
    ConfigStore::load(dir.path());
    lock_with_password(dir.path(), "pw-1234");
    const std::string damaged(64, 'q');
    ASSERT_TRUE(write_file_atomic(dir.path() / "inventory.dat", as_bytes(damaged)));
    auto store = ConfigStore::load(dir.path());
    auto r = store->unlock("pw-1234");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid key or corrupted inventory file");
    // The password was right, but without a readable inventory the store stays locked.
    EXPECT_TRUE(store->is_locked());
    auto aside = set_aside_files(dir.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]).value(), damaged);
    // With the damaged file out of the way the user gets in, with an empty inventory.
    ASSERT_TRUE(store->unlock("pw-1234"));
    EXPECT_TRUE(store->snapshot().hosts.empty());
}

TEST(Store, UpdatesFollowTheirRules) {
    TempDir dir;
    auto store = ConfigStore::load(dir.path());
    auto inv = dir.path() / "inventory.dat";

    ASSERT_TRUE(store->delete_host(Uuid::random_v4()));  // nothing to delete, saved all the same
    std::string first = read_file(inv).value();
    ASSERT_TRUE(store->delete_host(Uuid::random_v4()));
    // Deleting an unknown host changes nothing in the contents, so the new nonce is what proves a
    // second write.
    EXPECT_NE(read_file(inv).value().substr(0, 12), first.substr(0, 12));

    // No such device exists yet, so the call creates one, with no profile and without automatic
    // connection.
    ASSERT_TRUE(store->save_serial_device("dev1", "First", std::string("red")));
    auto d = store->snapshot().serial_instances.at("dev1");
    EXPECT_EQ(d.friendly_name, "First");
    EXPECT_EQ(d.color, "red");
    EXPECT_FALSE(d.profile_id);
    EXPECT_FALSE(d.auto_connect);

    AppConfig c = store->snapshot();
    // save_serial_device takes neither of these two fields, so they are set by saving the whole
    // configuration.
    c.serial_instances["dev1"].profile_id = Uuid::random_v4();
    c.serial_instances["dev1"].auto_connect = true;
    ASSERT_TRUE(store->save_app_config(c));
    // An existing device gets the new name and color, and nullopt clears the color instead of
    // keeping it. The fields that the call does not take must stay as they were.
    ASSERT_TRUE(store->save_serial_device("dev1", "Second", std::nullopt));
    d = store->snapshot().serial_instances.at("dev1");
    EXPECT_EQ(d.friendly_name, "Second");
    EXPECT_FALSE(d.color);
    EXPECT_EQ(d.profile_id, c.serial_instances["dev1"].profile_id);
    EXPECT_TRUE(d.auto_connect);

    // A copy handed out earlier does not change.
    AppConfig before = store->snapshot();
    auto h = make_host("later");
    ASSERT_TRUE(store->save_host(h));
    EXPECT_FALSE(before.hosts.contains(h.id));
    // The id is unchanged, so this save replaces the host and the count stays at 1.
    h.name = "replaced";
    ASSERT_TRUE(store->save_host(h));
    EXPECT_EQ(store->snapshot().hosts.size(), 1u);
    EXPECT_EQ(store->snapshot().hosts.at(h.id).name, "replaced");

    // Read from disk by a fresh store, to show that the updates reached the file and not just
    // memory.
    auto reloaded = ConfigStore::load(dir.path())->snapshot();
    EXPECT_EQ(reloaded.hosts.at(h.id).name, "replaced");
    EXPECT_EQ(reloaded.serial_instances.at("dev1").friendly_name, "Second");
}

// The change is made in memory before the file is written and is not taken back when writing
// fails, so the caller sees an error and the host is there all the same.
TEST(Store, FailedSaveKeepsTheChangeInMemory) {
    TempDir dir;
    auto store = ConfigStore::load(dir.path());
    // A folder where the file should be: the rename over it fails, also as root.
    std::filesystem::create_directory(dir.path() / "inventory.dat");
    // Made after the load, so the start saw no inventory. With something inside, the folder cannot
    // be replaced as an empty one might be.
    std::filesystem::create_directory(dir.path() / "inventory.dat" / "x");
    auto h = make_host("unsaved");
    auto r = store->save_host(h);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Failed to create inventory file");
    EXPECT_TRUE(store->snapshot().hosts.contains(h.id));
}

// Four threads save ten hosts each, with ids of their own, so 40 must remain. If two updates
// started from the same old inventory, one would be lost and the count would fall short.
TEST(Store, ConcurrentUpdatesAndSnapshotsStayConsistent) {
    TempDir dir;
    auto store = ConfigStore::load(dir.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Inside the lambda a failed assertion ends only its own thread; the others go on.
                ASSERT_TRUE(store->save_host(make_host("t" + std::to_string(t))));
                auto snap = store->snapshot();
                EXPECT_FALSE(store->is_locked());
                // The thread's own host is already saved and nobody deletes, so each copy holds at
                // least one.
                EXPECT_GE(snap.hosts.size(), 1u);
            }
        });
    // The count is final only after the last thread is done.
    for (auto& th : threads) th.join();
    EXPECT_EQ(store->snapshot().hosts.size(), 40u);
    // The file must hold all 40 too, which fails if an older inventory is written after a newer
    // one.
    EXPECT_EQ(ConfigStore::load(dir.path())->snapshot().hosts.size(), 40u);
}
