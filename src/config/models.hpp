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

}  // namespace pal::config
