// Placeholder until the key file and the sealed inventory land: always unlocked, nothing saved.
#include "config/store.hpp"

#include <mutex>

namespace pal::config {

std::shared_ptr<ConfigStore> ConfigStore::load(std::filesystem::path data_dir) {
    auto s = std::make_shared<ConfigStore>(std::move(data_dir));
    s->inventory_ = AppConfig{};
    s->data_key_ = DataKey{};
    return s;
}
Result<bool> ConfigStore::unlock(const std::string&) { return true; }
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
    return inventory_ ? *inventory_ : AppConfig{};
}
VoidResult ConfigStore::delete_host(const Uuid& id) {
    std::unique_lock g(inventory_lock_);
    if (!inventory_) return fail("Cannot update while locked");
    inventory_->hosts.erase(id);
    return {};
}
VoidResult ConfigStore::save_serial_device(const std::string& instance_id, const std::string& friendly_name,
                                           const std::optional<std::string>& color) {
    std::unique_lock g(inventory_lock_);
    if (!inventory_) return fail("Cannot update while locked");
    auto& d = inventory_->serial_instances[instance_id];
    d.friendly_name = friendly_name;
    d.color = color;
    return {};
}
VoidResult ConfigStore::save_host(const HostConfig& host) {
    std::unique_lock g(inventory_lock_);
    if (!inventory_) return fail("Cannot update while locked");
    inventory_->hosts[host.id] = host;
    return {};
}
VoidResult ConfigStore::save_app_config(const AppConfig& config) {
    std::unique_lock g(inventory_lock_);
    if (!inventory_) return fail("Cannot update while locked");
    *inventory_ = config;
    return {};
}

}  // namespace pal::config
