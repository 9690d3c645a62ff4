#pragma once
// Serial ports as udev lists them (subsystem "tty", with a parent device).
#include <vector>

#include "serial/udev_mapping.hpp"

namespace pal::serial {

// Never fails: without udev the list is empty.
std::vector<UdevFacts> read_udev_tty_devices();

}  // namespace pal::serial
