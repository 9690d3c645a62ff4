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

// Exact lookup (see match_device) over a fresh enumeration.
std::optional<std::string> find_port_by_instance_id(std::string_view id);

// Test seam: every symbolic link in `folder` that leads to a character device is
// listed as a port, its link name being the instance id and its target the port
// name. Pseudo-terminals (socat pty pairs) are not udev serial devices, so tests and
// the command-line driver use this to stand in for hardware. nullopt removes it.
void set_extra_device_folder(std::optional<std::filesystem::path> folder);

// The ports of one such folder, sorted by link name.
std::vector<SerialPortEntry> list_device_folder(const std::filesystem::path& folder);

}  // namespace pal::serial
