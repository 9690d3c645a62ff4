#pragma once
// What we read of one udev tty device, and how it becomes a port entry. Kept apart
// from libudev so the naming rules can be tested over made-up devices.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "serial/port_entry.hpp"

namespace pal::serial {

struct UdevFacts {
    std::string devnode;                           // "/dev/ttyUSB0"
    std::string sysname;                           // "ttyUSB0"
    std::map<std::string, std::string> properties;  // of the tty device (ID_MODEL_ENC, ID_BUS, ...)
    std::vector<std::string> devlinks;             // symlinks udev made for the node
    std::optional<std::string> serial_type;        // sysfs "type" of the tty, when it has one
    std::string usb_product;                       // "product" of the USB device above it
    std::string driver;                            // driver of the parent device
    std::string platform_id;                       // MODALIAS of the nearest ancestor that has one
};

// A ttyS port whose sysfs type is 0 has no UART behind it: the kernel makes 4 to 32
// of those on every PC.
bool is_ghost_port(const UdevFacts& f);

// "Intel\x20Corp." -> "Intel Corp." (udev's encoding of unsafe bytes), trimmed.
std::string decode_udev_text(std::string_view encoded);

SerialPortEntry entry_from_udev(const UdevFacts& f);

}  // namespace pal::serial
