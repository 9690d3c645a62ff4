/*
 * Turns port entries into the page's JSON, without the device path, and resolves an id the page
 * sends back to that path.
 */
#include "serial/port_entry.hpp"

namespace pal::serial {

Json to_json(const SerialPortEntry& e) {
    return Json{{"port_name", e.port_name},
                {"friendly_name", e.friendly_name},
                {"hardware_id", e.hardware_id},
                {"instance_id", e.instance_id}};
}

Json to_json(const std::vector<SerialPortEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(to_json(e));
    return out;
}

std::optional<std::string> match_device(const std::vector<SerialPortEntry>& entries, std::string_view id) {
    if (id.empty()) return std::nullopt;
    for (const auto& e : entries)
        if (e.instance_id == id) return e.device_path;
    // A second pass, so that an instance id further down the list wins over an equal port name
    // nearer the top.
    for (const auto& e : entries)
        if (e.port_name == id) return e.device_path;
    return std::nullopt;
}

}  // namespace pal::serial
