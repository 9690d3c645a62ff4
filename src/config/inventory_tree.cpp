/*
 * Copies ids and names out of the configuration into a two-level tree, then turns such a tree into
 * JSON by recursion. The nodes own their texts, so the tree stays valid after the configuration
 * changes.
 */
#include "config/inventory_tree.hpp"

namespace pal::config {

std::vector<InventoryNode> build_inventory_tree(const AppConfig& config) {
    InventoryNode ssh{"root_ssh", "SSH Hosts", "folder", {}};
    ssh.children.reserve(config.hosts.size());
    // Children follow the unordered map's iteration order, which is not sorted and may differ
    // between runs.
    for (const auto& [id, host] : config.hosts) ssh.children.push_back({id.to_string(), host.name, "ssh", {}});
    InventoryNode serial{"root_serial", "Serial Profiles", "folder", {}};
    serial.children.reserve(config.serial_profiles.size());
    for (const auto& [id, profile] : config.serial_profiles)
        serial.children.push_back({id.to_string(), profile.name, "serial", {}});
    return {std::move(ssh), std::move(serial)};
}

Json inventory_tree_to_json(const std::vector<InventoryNode>& roots) {
    Json out = Json::array();
    for (const auto& n : roots) {
        Json node;
        node["id"] = n.id;
        node["label"] = n.label;
        node["kind"] = n.kind;
        // A leaf has no children, so the recursion ends there with an empty array.
        node["children"] = inventory_tree_to_json(n.children);
        out.push_back(std::move(node));
    }
    return out;
}

}  // namespace pal::config
