#include "serial/udev_source.hpp"

#include <libudev.h>

#include <memory>

namespace pal::serial {
namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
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
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device"))
        f.usb_product = text(udev_device_get_sysattr_value(usb, "product"));
    f.driver = text(udev_device_get_driver(parent));
    for (udev_device* p = parent; p && f.platform_id.empty(); p = udev_device_get_parent(p))
        f.platform_id = text(udev_device_get_property_value(p, "MODALIAS"));
    return f;
}

}  // namespace

std::vector<UdevFacts> read_udev_tty_devices() {
    std::vector<UdevFacts> out;
    UdevPtr<udev> u(udev_new());
    if (!u) return out;
    UdevPtr<udev_enumerate> en(udev_enumerate_new(u.get()));
    if (!en || udev_enumerate_add_match_subsystem(en.get(), "tty") < 0 || udev_enumerate_scan_devices(en.get()) < 0)
        return out;
    udev_list_entry* e;
    udev_list_entry_foreach(e, udev_enumerate_get_list_entry(en.get())) {
        UdevPtr<udev_device> dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(e)));
        if (!dev || !udev_device_get_devnode(dev.get())) continue;
        // Virtual consoles and ptys have no parent device.
        udev_device* parent = udev_device_get_parent(dev.get());
        if (!parent) continue;
        out.push_back(facts_of(dev.get(), parent));
    }
    return out;
}

}  // namespace pal::serial
