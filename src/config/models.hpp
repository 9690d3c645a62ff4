#pragma once
// Inventory records. Member order here is the order of their JSON members.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace pal::config {

struct HostConfig {
    Uuid id;
    std::string name;
    std::string group;
    std::string hostname;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> key_path;
    bool enable_monitoring = true;
    std::optional<std::string> color;

    // Records own their texts, so a copy is already deep.
    HostConfig clone() const { return *this; }
    // A copy of the record a lookup found, or nothing when it found none.
    static std::optional<HostConfig> clone(const HostConfig* found) {
        return found ? std::optional<HostConfig>(*found) : std::nullopt;
    }
};

struct SerialProfile {
    Uuid id;
    std::string name;
    std::uint32_t baud_rate = 115200;
    std::uint8_t data_bits = 8;
    std::string flow_control = "None";
    std::uint8_t stop_bits = 1;
    std::string parity = "None";
    std::optional<std::string> tx_prefix_hex;
    std::optional<std::string> tx_suffix_hex;
    bool force_crlf = false;
};

struct SerialDeviceInfo {
    std::string friendly_name;
    std::optional<Uuid> profile_id;
    std::optional<std::string> color;
    bool auto_connect = false;
};

struct AppConfig {
    std::unordered_map<Uuid, HostConfig> hosts;
    std::unordered_map<Uuid, SerialProfile> serial_profiles;
    std::vector<std::string> blocked_devices;
    std::unordered_map<std::string, SerialDeviceInfo> serial_instances;
};

using SerialProfiles = std::unordered_map<Uuid, SerialProfile>;
using SerialInstances = std::unordered_map<std::string, SerialDeviceInfo>;

// Writers: compact JSON, members in declaration order, map entries by ascending key
// (UUID keys in byte order, which is their text order), absent optionals as null,
// UUIDs as 36 lower-case characters.
std::string app_config_to_json(const AppConfig& config);
// The same as a JSON value (the get_app_config answer).
Json app_config_to_value(const AppConfig& config);
Json to_value(const SerialProfile& profile);
Json to_value(const SerialDeviceInfo& device);

// Text readers: strict (repeated fields refused, nothing but white space after the
// value); every error ends with " at line L column C".
Result<AppConfig> app_config_from_json(std::string_view text);
Result<SerialProfile> serial_profile_from_json(std::string_view text);
Result<SerialDeviceInfo> serial_device_info_from_json(std::string_view text);
Result<SerialProfiles> serial_profiles_map_from_json(std::string_view text);
Result<SerialInstances> serial_instances_map_from_json(std::string_view text);

// Value readers, for command arguments the dispatcher has already parsed: members are
// visited in ascending byte order of their names; errors carry no position.
Result<AppConfig> app_config_from_value(const Json& value);
Result<SerialProfile> serial_profile_from_value(const Json& value);
Result<SerialDeviceInfo> serial_device_info_from_value(const Json& value);
Result<SerialProfile> serial_profile_from_value_array(const Json& elements);
Result<SerialDeviceInfo> serial_device_info_from_value_array(const Json& elements);
Result<SerialProfiles> serial_profiles_map_from_value(const Json& value);
Result<SerialInstances> serial_instances_map_from_value(const Json& value);

}  // namespace pal::config
