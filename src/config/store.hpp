#pragma once
// The configuration store: the inventory and the data key in memory, each behind
// a blocking read-write lock (always taken inventory first, then data key).
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/models.hpp"
#include "config/security.hpp"
#include "util/error.hpp"
#include "util/fair_rwlock.hpp"

namespace pal::config {

class ConfigStore {
public:
    // Reads the key file and the inventory in `data_dir`; never fails (an unusable
    // key file leaves the store locked).
    static std::shared_ptr<ConfigStore> load(std::filesystem::path data_dir);

    // Reads both files again; on success the store holds their key and inventory.
    Result<bool> unlock(const std::string& password);
    bool is_locked() const;
    std::optional<DataKey> current_key() const;
    // A deep copy of the inventory, or the empty inventory while locked.
    AppConfig snapshot() const;

    // Each update changes the inventory in memory and then saves the whole file; a
    // failed save keeps the change in memory.
    VoidResult delete_host(const Uuid& id);
    VoidResult save_serial_device(const std::string& instance_id, const std::string& friendly_name,
                                  const std::optional<std::string>& color);
    VoidResult save_host(const HostConfig& host);
    VoidResult save_app_config(const AppConfig& config);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    std::filesystem::path key_path() const { return data_dir_ / "palisandrix.key"; }
    std::filesystem::path inventory_path() const { return data_dir_ / "inventory.dat"; }

    explicit ConfigStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

private:
    template <class Change>
    VoidResult update(Change&& change);
    // Moves an inventory file that did not load out of the way of the next save.
    void set_aside_unreadable(std::uint64_t inode_seen);

    std::filesystem::path data_dir_;
    mutable FairRwLock inventory_lock_;
    std::optional<AppConfig> inventory_;
    mutable FairRwLock data_key_lock_;
    std::optional<DataKey> data_key_;
    // Set when an unreadable inventory could not be moved aside: saving would destroy it.
    std::atomic<bool> saves_blocked_{false};
};

}  // namespace pal::config
