/*
 * Turns the facts gathered about one tty into a port entry with a readable name, a hardware id and
 * an instance id. Each of these comes from a chain of sources tried in order, ending in a
 * fallback, so an entry is built even when udev knows little.
 */
#include "serial/udev_mapping.hpp"

#include <cctype>

#include "util/text.hpp"

namespace pal::serial {
namespace {

std::string property(const UdevFacts& f, const std::string& key) {
    auto it = f.properties.find(key);
    return it == f.properties.end() ? std::string() : it->second;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The first candidate that is not empty after trimming wins, from the database name down to the
// driver.
std::string model_of(const UdevFacts& f) {
    for (std::string candidate : {decode_udev_text(property(f, "ID_MODEL_FROM_DATABASE")),
                                  decode_udev_text(property(f, "ID_MODEL_ENC")),
                                  std::string(trim_ascii(f.usb_product)), std::string(trim_ascii(f.driver))}) {
        if (!candidate.empty()) return candidate;
    }
    return "Serial Port";
}

std::string hardware_id_of(const UdevFacts& f) {
    const std::string vid = property(f, "ID_VENDOR_ID"), pid = property(f, "ID_MODEL_ID");
    // Both ids are needed: "12ab" and "00cd" give USB\VID_12AB&PID_00CD, while a missing one falls
    // through to platform_id.
    if (property(f, "ID_BUS") == "usb" && !vid.empty() && !pid.empty()) {
        std::string id = "USB\\VID_" + upper(vid) + "&PID_" + upper(pid);
        const std::string rev = property(f, "ID_REVISION");
        if (!rev.empty()) id += "&REV_" + upper(rev);
        return id;
    }
    if (!f.platform_id.empty()) return f.platform_id;
    return "Unknown";
}

std::string instance_id_of(const UdevFacts& f) {
    // The folder is the outer loop, so a by-id link wins even when a by-path link stands earlier
    // in devlinks.
    for (std::string_view folder : {"/dev/serial/by-id/", "/dev/serial/by-path/"})
        for (const auto& link : f.devlinks)
            if (link.starts_with(folder)) return link;
    return f.devnode;
}

}  // namespace

bool is_ghost_port(const UdevFacts& f) {
    // A port without a type attribute is not counted as a ghost.
    return f.sysname.starts_with("ttyS") && f.serial_type && trim_ascii(*f.serial_type) == "0";
}

std::string decode_udev_text(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // For \x20 the digits 2 and 0 give 2 * 16 + 0 = 32, a space; `i` skips three characters
        // here and the loop the fourth. A cut-off or malformed escape is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            const int hi = hex_digit(s[i + 2]), lo = hex_digit(s[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return std::string(trim_ascii(out));
}

SerialPortEntry entry_from_udev(const UdevFacts& f) {
    return SerialPortEntry{f.devnode, model_of(f) + " (" + f.devnode + ")", hardware_id_of(f), instance_id_of(f),
                           f.devnode};
}

}  // namespace pal::serial
