/*
 * Turns the config records into JSON values and the whole AppConfig into the text that gets sealed
 * on disk. Each map is walked through by_key, every entry is converted by the to_value overload
 * for its record, and the results are gathered under the four top-level names. Those names, and
 * the ones inside the records, must match the field tables of the readers, or a saved inventory
 * will not load again.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "config/models.hpp"

namespace pal::config {
namespace {

// An empty optional becomes an explicit null, so the member is present in each record whether or
// not it has a value.
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The map's entries by ascending key: an unordered map's own order changes with its
// history, and the file and the page's lists must not change with it.
template <class Map>
std::vector<const typename Map::value_type*> by_key(const Map& map) {
    // Holds pointers into the caller's map, which avoids copying records but means the map must
    // outlive the result and lose no entries meanwhile.
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return entries;
}

// The password enters the value as plain text; in the inventory file it is covered by the sealing
// of the whole text in save_inventory.
Json to_value(const HostConfig& h) {
    return Json{{"id", h.id.to_string()},
                {"name", h.name},
                {"group", h.group},
                {"hostname", h.hostname},
                {"port", h.port},
                {"username", h.username},
                {"password", opt_text(h.password)},
                {"key_path", opt_text(h.key_path)},
                {"enable_monitoring", h.enable_monitoring},
                {"color", opt_text(h.color)}};
}

}  // namespace

Json to_value(const SerialProfile& p) {
    return Json{{"id", p.id.to_string()},
                {"name", p.name},
                {"baud_rate", p.baud_rate},
                {"data_bits", p.data_bits},
                {"flow_control", p.flow_control},
                {"stop_bits", p.stop_bits},
                {"parity", p.parity},
                {"tx_prefix_hex", opt_text(p.tx_prefix_hex)},
                {"tx_suffix_hex", opt_text(p.tx_suffix_hex)},
                {"force_crlf", p.force_crlf}};
}

// The profile is stored by its UUID text only, with null for a device that has none.
Json to_value(const SerialDeviceInfo& d) {
    return Json{{"friendly_name", d.friendly_name},
                {"profile_id", d.profile_id ? Json(d.profile_id->to_string()) : Json(nullptr)},
                {"color", opt_text(d.color)},
                {"auto_connect", d.auto_connect}};
}

Json app_config_to_value(const AppConfig& config) {
    // Started as an object on purpose: a default Json is null, and with no hosts that null would
    // be written and then refused by the reader as not a map.
    Json hosts = Json::object();
    for (const auto* host : by_key(config.hosts)) hosts[host->first.to_string()] = to_value(host->second);
    Json profiles = Json::object();
    for (const auto* profile : by_key(config.serial_profiles))
        profiles[profile->first.to_string()] = to_value(profile->second);
    Json instances = Json::object();
    for (const auto* device : by_key(config.serial_instances)) instances[device->first] = to_value(device->second);
    return Json{{"hosts", std::move(hosts)},
                {"serial_profiles", std::move(profiles)},
                {"blocked_devices", config.blocked_devices},
                {"serial_instances", std::move(instances)}};
}

std::string app_config_to_json(const AppConfig& config) { return dump_json(app_config_to_value(config)); }

}  // namespace pal::config
