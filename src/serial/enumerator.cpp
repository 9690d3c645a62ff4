#include "serial/enumerator.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "serial/udev_source.hpp"

namespace pal::serial {
namespace {

std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;

std::optional<std::filesystem::path> extra_folder() {
    std::lock_guard g(g_folder_mutex);
    return g_folder;
}

}  // namespace

void set_extra_device_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard g(g_folder_mutex);
    g_folder = std::move(folder);
}

std::vector<SerialPortEntry> list_device_folder(const std::filesystem::path& folder) {
    std::vector<SerialPortEntry> out;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        if (!item.is_symlink(ec)) continue;
        // A link left behind by a peer that died leads nowhere: not a device.
        auto target = std::filesystem::canonical(item.path(), ec);
        struct stat st{};
        if (ec || ::stat(target.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
        // Listed under the link's name, which stays when the link is pointed elsewhere;
        // the node it leads to now is what a session opens.
        const std::string name = item.path().filename().string();
        out.push_back({name, "Serial Port (" + name + ")", "Unknown", name, target.string()});
    }
    std::sort(out.begin(), out.end(),
              [](const SerialPortEntry& a, const SerialPortEntry& b) { return a.instance_id < b.instance_id; });
    return out;
}

std::vector<SerialPortEntry> enumerate_serial_ports() {
    std::vector<SerialPortEntry> out;
    for (const auto& facts : read_udev_tty_devices())
        if (!is_ghost_port(facts)) out.push_back(entry_from_udev(facts));
    if (auto folder = extra_folder()) {
        auto extra = list_device_folder(*folder);
        out.insert(out.end(), extra.begin(), extra.end());
    }
    return out;
}

std::optional<std::string> find_port_by_instance_id(std::string_view id) {
    return match_device(enumerate_serial_ports(), id);
}

}  // namespace pal::serial
