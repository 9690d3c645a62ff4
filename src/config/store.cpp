/*
 * Keeps the decrypted inventory and the data key in memory and writes changes back to the sealed
 * file. An empty inventory_ means locked: load fills it when the key is readable, otherwise unlock
 * does so later with the password. The editing methods go through update, which changes the memory
 * copy and saves it under one lock. An inventory that cannot be read is moved aside before a new
 * one may take its place, and saves stay blocked if the move fails.
 */
#include "config/store.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "config/sealed_inventory.hpp"
#include "util/log.hpp"

namespace fs = std::filesystem;

namespace pal::config {
namespace {

constexpr std::string_view kLogTarget = "palisandrix::config::store";

// Inode of the file at `path`, 0 when there is none; tells whether a file moved
// aside is still the one that failed to load.
std::uint64_t inode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // The stamp takes 16 characters and its terminator, well within the buffer.
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

std::shared_ptr<ConfigStore> ConfigStore::load(fs::path data_dir) {
    // The store is still private to this function, so its members are set below without taking the
    // locks.
    auto store = std::make_shared<ConfigStore>(std::move(data_dir));
    auto status = load_data_key(store->key_path());
    if (!status) {
        log::error(kLogTarget, "Critical Key Error: {}", status.error().text());
        // The caller gets a store in every case; after a key error it simply stays locked, with
        // the cause in the log.
        return store;
    }
    if (status->protected_by_password()) {
        log::info(kLogTarget, "App Locked. Waiting for password.");
        return store;
    }
    // Taken before the load, so a file that replaces this one in the meantime has another inode
    // and is left alone.
    const std::uint64_t inode = inode_of(store->inventory_path());
    auto inventory = load_inventory(store->inventory_path(), *status->key);
    if (!inventory) {
        log::warn(kLogTarget, "Failed to decrypt inventory: {}. Using default.", inventory.error().text());
        store->set_aside_unreadable(inode);
        // An empty inventory counts as unlocked, so the program starts and the next save creates a
        // new file.
        store->inventory_ = AppConfig{};
    } else {
        store->inventory_ = std::move(*inventory);
    }
    store->data_key_ = status->key;
    return store;
}

// Touches the path and saves_blocked_ without locking, so the caller must hold inventory_lock_
// exclusively or, as in load, be the store's only user.
void ConfigStore::set_aside_unreadable(std::uint64_t inode_seen) {
    const fs::path path = inventory_path();
    if (inode_seen == 0 || inode_of(path) != inode_seen) return;  // gone, or already replaced by a save
    fs::path aside = path;
    aside += ".unreadable-" + utc_stamp();
    // rename would replace an existing file, so a free name is sought first: the plain stamp, then
    // "-2", "-3" and so on up to "-999".
    for (int n = 2; fs::exists(aside) && n < 1000; ++n) {
        aside = path;
        aside += ".unreadable-" + utc_stamp() + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
        // The unreadable file is still at the path and may be the only copy of the data, so update
        // refuses to save over it.
        saves_blocked_ = true;
        log::error(kLogTarget, "Could not move the unreadable inventory file aside ({}); it will not be overwritten",
                   ec.message());
        return;
    }
    saves_blocked_ = false;
    log::warn(kLogTarget, "Moved the unreadable inventory file aside to {}", aside.string());
}

Result<bool> ConfigStore::unlock(const std::string& password) {
    auto key = unlock_data_key(key_path(), password);
    if (!key) return fail(key.error());
    const std::uint64_t inode = inode_of(inventory_path());
    auto inventory = load_inventory(inventory_path(), *key);
    if (!inventory) {
        // Under the inventory lock, so no save can put a good file there meanwhile.
        std::unique_lock g(inventory_lock_);
        set_aside_unreadable(inode);
        return fail(inventory.error());
    }
    {
        // The key is published before the inventory. In the other order an update could slip in
        // between, find the inventory but no key, and report success without saving. The two locks
        // are taken in turn, never nested, so this cannot deadlock with update.
        std::unique_lock g(data_key_lock_);
        data_key_ = *key;
    }
    {
        std::unique_lock g(inventory_lock_);
        inventory_ = std::move(*inventory);
        saves_blocked_ = false;  // the file on disk read fine this time
    }
    return true;
}

bool ConfigStore::is_locked() const {
    std::shared_lock g(inventory_lock_);
    return !inventory_.has_value();
}

std::optional<DataKey> ConfigStore::current_key() const {
    std::shared_lock g(data_key_lock_);
    return data_key_;
}

AppConfig ConfigStore::snapshot() const {
    std::shared_lock g(inventory_lock_);
    // Returns a copy that later edits do not touch. A locked store looks like an empty one here;
    // is_locked tells them apart.
    return inventory_ ? *inventory_ : AppConfig{};
}

template <class Change>
VoidResult ConfigStore::update(Change&& change) {
    std::unique_lock inventory_guard(inventory_lock_);
    if (!inventory_) return fail("Cannot update while locked");
    // The change is made before the save, so if saving fails it stays in memory while the caller
    // receives the error.
    change(*inventory_);
    // Taken while the inventory lock is held; code that needs both must keep this order.
    std::shared_lock key_guard(data_key_lock_);
    if (!data_key_) return {};
    if (saves_blocked_) return fail("Inventory not saved: the unreadable inventory file could not be moved aside");
    // Saving inside the inventory lock keeps saves in the order of their changes, so an older
    // state cannot overwrite a newer file.
    return save_inventory(*inventory_, inventory_path(), *data_key_);
}

VoidResult ConfigStore::delete_host(const Uuid& id) {
    // Erasing an unknown id changes nothing, yet the file is still written.
    return update([&](AppConfig& c) { c.hosts.erase(id); });
}

// For a known device only the name and color change; its profile and auto_connect stay. An empty
// color clears the old one.
VoidResult ConfigStore::save_serial_device(const std::string& instance_id, const std::string& friendly_name,
                                           const std::optional<std::string>& color) {
    return update([&](AppConfig& c) {
        // operator[] makes a new entry with no profile and auto_connect off.
        SerialDeviceInfo& d = c.serial_instances[instance_id];
        d.friendly_name = friendly_name;
        d.color = color;
    });
}

VoidResult ConfigStore::save_host(const HostConfig& host) {
    return update([&](AppConfig& c) { c.hosts.insert_or_assign(host.id, host); });
}

VoidResult ConfigStore::save_app_config(const AppConfig& config) {
    // Replaces everything, so edits made after the caller took its snapshot are lost unless they
    // are in config too.
    return update([&](AppConfig& c) { c = config; });
}

}  // namespace pal::config
