#pragma once
// The inventory as a tree for the front end: two folders, saved SSH hosts and
// serial profiles, each child labelled with its record's name.
#include <string>
#include <vector>

#include "config/models.hpp"

namespace pal::config {

struct InventoryNode {
    std::string id;
    std::string label;
    std::string kind;  // "folder", "ssh" or "serial"
    std::vector<InventoryNode> children;
};

std::vector<InventoryNode> build_inventory_tree(const AppConfig& config);
Json inventory_tree_to_json(const std::vector<InventoryNode>& roots);

}  // namespace pal::config
