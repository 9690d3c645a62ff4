#pragma once
// One serial port as the page sees it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pal::serial {

struct SerialPortEntry {
    std::string port_name;      // the device node, e.g. "/dev/ttyUSB0"; a device folder's link: its name
    std::string friendly_name;  // "<model> (<port_name>)"
    std::string hardware_id;    // "USB\VID_0403&PID_6001&REV_0600", another platform id, or "Unknown"
    std::string instance_id;    // stable across replugs: /dev/serial/by-id link, else by-path, else the node
    std::string device_path;    // what is opened: the node (a link's: where it leads at this listing); not sent
    bool operator==(const SerialPortEntry&) const = default;
};

Json to_json(const SerialPortEntry& e);
Json to_json(const std::vector<SerialPortEntry>& entries);

// The device path of the first entry whose instance id is `id`, else of the first
// whose port name is `id`. Nothing for an empty id: a device is never picked by a
// partial name, or COM1 would open COM10.
std::optional<std::string> match_device(const std::vector<SerialPortEntry>& entries, std::string_view id);

}  // namespace pal::serial
