#pragma once
// The serial ports present right now, read afresh at every call.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serial/port_entry.hpp"

namespace pal::serial {

using EnumerateFn = std::function<std::vector<SerialPortEntry>()>;

// udev's ports, then those of the extra device folder. Blocking, never fails.
std::vector<SerialPortEntry> enumerate_serial_ports();

// Exact lookup (see match_device) over a fresh enumeration: the device path to open.
std::optional<std::string> find_port_by_instance_id(std::string_view id);

// Ports udev cannot list (`--serial-devices`): every symbolic link in `folder` that
// leads to a character device is listed as a port named by the link (its port name
// and its instance id), opened through where the link leads at the time. That
// holds pseudo-terminals (socat pty pairs, an emulator's console), which are not
// udev serial devices; tests and the command-line driver stand them in for
// hardware. nullopt removes it.
void set_extra_device_folder(std::optional<std::filesystem::path> folder);

// The ports of one such folder, sorted by link name.
std::vector<SerialPortEntry> list_device_folder(const std::filesystem::path& folder);

}  // namespace pal::serial
