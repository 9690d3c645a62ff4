#pragma once
// The configuration store: the inventory and the data key in memory, each behind
// a blocking read-write lock (always taken inventory first, then data key).
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "config/models.hpp"
#include "util/error.hpp"

namespace pal::config {

using DataKey = std::array<std::uint8_t, 32>;

class ConfigStore {
public:
    // Reads the key file and the inventory in `data_dir`; never fails (an unusable
    // key file leaves the store locked).
    static std::shared_ptr<ConfigStore> load(std::filesystem::path data_dir);

    Result<bool> unlock(const std::string& password);
    bool is_locked() const;
    std::optional<DataKey> current_key() const;
    // A deep copy of the inventory, or the empty inventory while locked.
    AppConfig snapshot() const;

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
    std::filesystem::path data_dir_;
    mutable std::shared_mutex inventory_lock_;
    std::optional<AppConfig> inventory_;
    mutable std::shared_mutex data_key_lock_;
    std::optional<DataKey> data_key_;
};

}  // namespace pal::config
