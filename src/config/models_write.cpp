#include <string>

#include "config/models.hpp"

namespace pal::config {
namespace {

void put_key(std::string& out, const char* name) {
    out += '"';
    out += name;
    out += "\":";
}

void put_text(std::string& out, std::string_view s) { append_json_string(out, s); }

void put_opt_text(std::string& out, const std::optional<std::string>& s) {
    if (s) put_text(out, *s);
    else out += "null";
}

void put_uuid(std::string& out, const Uuid& u) {
    out += '"';
    out += u.to_string();
    out += '"';
}

void put_flag(std::string& out, bool b) { out += b ? "true" : "false"; }

void put_host(std::string& out, const HostConfig& h) {
    out += '{';
    put_key(out, "id");
    put_uuid(out, h.id);
    out += ',';
    put_key(out, "name");
    put_text(out, h.name);
    out += ',';
    put_key(out, "group");
    put_text(out, h.group);
    out += ',';
    put_key(out, "hostname");
    put_text(out, h.hostname);
    out += ',';
    put_key(out, "port");
    out += std::to_string(h.port);
    out += ',';
    put_key(out, "username");
    put_text(out, h.username);
    out += ',';
    put_key(out, "password");
    put_opt_text(out, h.password);
    out += ',';
    put_key(out, "key_path");
    put_opt_text(out, h.key_path);
    out += ',';
    put_key(out, "enable_monitoring");
    put_flag(out, h.enable_monitoring);
    out += ',';
    put_key(out, "color");
    put_opt_text(out, h.color);
    out += '}';
}

}  // namespace

void SerialProfile::serialize(std::string& out) const {
    out += '{';
    put_key(out, "id");
    put_uuid(out, id);
    out += ',';
    put_key(out, "name");
    put_text(out, name);
    out += ',';
    put_key(out, "baud_rate");
    out += std::to_string(baud_rate);
    out += ',';
    put_key(out, "data_bits");
    out += std::to_string(data_bits);
    out += ',';
    put_key(out, "flow_control");
    put_text(out, flow_control);
    out += ',';
    put_key(out, "stop_bits");
    out += std::to_string(stop_bits);
    out += ',';
    put_key(out, "parity");
    put_text(out, parity);
    out += ',';
    put_key(out, "tx_prefix_hex");
    put_opt_text(out, tx_prefix_hex);
    out += ',';
    put_key(out, "tx_suffix_hex");
    put_opt_text(out, tx_suffix_hex);
    out += ',';
    put_key(out, "force_crlf");
    put_flag(out, force_crlf);
    out += '}';
}

void SerialDeviceInfo::serialize(std::string& out) const {
    out += '{';
    put_key(out, "friendly_name");
    put_text(out, friendly_name);
    out += ',';
    put_key(out, "profile_id");
    if (profile_id) put_uuid(out, *profile_id);
    else out += "null";
    out += ',';
    put_key(out, "color");
    put_opt_text(out, color);
    out += ',';
    put_key(out, "auto_connect");
    put_flag(out, auto_connect);
    out += '}';
}

std::string app_config_to_json(const AppConfig& config) {
    std::string out;
    out.reserve(64 + config.hosts.size() * 256);
    out += '{';
    put_key(out, "hosts");
    out += '{';
    bool first = true;
    for (const auto& [id, host] : config.hosts) {
        if (!first) out += ',';
        first = false;
        put_uuid(out, id);
        out += ':';
        put_host(out, host);
    }
    out += "},";
    put_key(out, "serial_profiles");
    out += '{';
    first = true;
    for (const auto& [id, profile] : config.serial_profiles) {
        if (!first) out += ',';
        first = false;
        put_uuid(out, id);
        out += ':';
        profile.serialize(out);
    }
    out += "},";
    put_key(out, "blocked_devices");
    out += '[';
    first = true;
    for (const auto& d : config.blocked_devices) {
        if (!first) out += ',';
        first = false;
        put_text(out, d);
    }
    out += "],";
    put_key(out, "serial_instances");
    out += '{';
    first = true;
    for (const auto& [instance, info] : config.serial_instances) {
        if (!first) out += ',';
        first = false;
        put_text(out, instance);
        out += ':';
        info.serialize(out);
    }
    out += "}}";
    return out;
}

Json app_config_to_value(const AppConfig& config) { return Json::parse(app_config_to_json(config)); }

}  // namespace pal::config
