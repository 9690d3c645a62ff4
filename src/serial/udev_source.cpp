#include "serial/udev_source.hpp"

#include <libudev.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace pal::serial {
namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

UdevFacts facts_of(udev_device* dev, udev_device* parent) {
    UdevFacts f;
    f.devnode = text(udev_device_get_devnode(dev));
    f.sysname = text(udev_device_get_sysname(dev));
    udev_list_entry* e;
    udev_list_entry_foreach(e, udev_device_get_properties_list_entry(dev)) {
        f.properties[text(udev_list_entry_get_name(e))] = text(udev_list_entry_get_value(e));
    }
    udev_list_entry_foreach(e, udev_device_get_devlinks_list_entry(dev)) {
        f.devlinks.push_back(text(udev_list_entry_get_name(e)));
    }
    if (const char* type = udev_device_get_sysattr_value(dev, "type")) f.serial_type = type;
    // Parents belong to `dev` and are freed with it.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
        f.usb_product = text(udev_device_get_sysattr_value(usb, "product"));
        // Without a running udev daemon the tty has no ID_* properties: take the
        // ids from the USB device itself.
        if (!f.properties.contains("ID_BUS")) {
            f.properties["ID_BUS"] = "usb";
            f.properties["ID_VENDOR_ID"] = text(udev_device_get_sysattr_value(usb, "idVendor"));
            f.properties["ID_MODEL_ID"] = text(udev_device_get_sysattr_value(usb, "idProduct"));
            f.properties["ID_REVISION"] = text(udev_device_get_sysattr_value(usb, "bcdDevice"));
        }
    }
    // Newer kernels put generic "serial-base" port devices between the tty and the
    // hardware; the driver and ids worth showing are those of the hardware.
    for (udev_device* p = parent; p; p = udev_device_get_parent(p)) {
        if (text(udev_device_get_subsystem(p)) == "serial-base") continue;
        if (f.driver.empty()) f.driver = text(udev_device_get_driver(p));
        if (f.platform_id.empty()) f.platform_id = text(udev_device_get_property_value(p, "MODALIAS"));
        if (f.platform_id.empty() && text(udev_device_get_subsystem(p)) == "pnp")
            f.platform_id = text(udev_device_get_sysattr_value(p, "id"));
        if (!f.driver.empty() && !f.platform_id.empty()) break;
    }
    return f;
}

}  // namespace

std::vector<UdevFacts> read_udev_tty_devices() {
    // libudev seeds a hash key of its own lazily and without a lock, so two threads
    // scanning at once race inside the library: one scan at a time (each session's
    // supervisor scans once a second, which costs little).
    static std::mutex scan_mutex;
    std::lock_guard scan_guard(scan_mutex);
    std::vector<UdevFacts> out;
    UdevPtr<udev> u(udev_new());
    if (!u) return out;
    // The tty class folder holds the same devices as udev's own scan of the "tty"
    // subsystem, which costs about 15 ms because it reads every console and pty
    // entry; this runs once a second per session, so read the folder and skip the
    // virtual ones by their path.
    std::vector<std::string> syspaths;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator("/sys/class/tty", ec)) {
        // Each entry links to "../../devices/...": its text tells a virtual device.
        const std::string link = std::filesystem::read_symlink(item.path(), ec).string();
        if (ec || link.find("/devices/virtual/") != std::string::npos) continue;
        auto path = std::filesystem::canonical(item.path(), ec);
        if (!ec) syspaths.push_back(path.string());
    }
    std::sort(syspaths.begin(), syspaths.end());
    for (const auto& syspath : syspaths) {
        UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), syspath.c_str()));
        if (!dev || text(udev_device_get_subsystem(dev.get())) != "tty" || !udev_device_get_devnode(dev.get()))
            continue;
        // Virtual consoles and ptys have no parent device.
        udev_device* parent = udev_device_get_parent(dev.get());
        if (!parent) continue;
        out.push_back(facts_of(dev.get(), parent));
    }
    return out;
}

}  // namespace pal::serial
