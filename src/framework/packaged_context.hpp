#pragma once
// Everything about the program fixed at build time: identity, the one window, the
// page's content security policy and the packed page files.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/assets.hpp"
#include "util/error.hpp"

namespace pal::framework {

struct WindowConfig {
    std::string label = "main";
    std::string title = "Palisandrix";
    std::string url = "index.html";
    int width = 1200;
    int height = 800;
    bool devtools = true;
    bool framework_takes_file_drops = false;  // dropped files go to the page
};

// The window icon: 256 by 256 RGBA pixels, row by row.
struct WindowIcon {
    static constexpr int kSize = 256;
    std::vector<std::uint8_t> rgba;
};

// The one picture of the program: the window's icon and the installed theme icons.
WindowIcon draw_window_icon();

struct PackagedContext {
    std::string identifier = "com.palisandrix.app";
    std::string product_name = "Palisandrix";
    std::string version = "0.1.0";
    WindowConfig window;
    std::string content_security_policy;  // with the script hashes
    WindowIcon icon;
    const AssetTable* assets = nullptr;
};

inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";

// The base policy with the hashes added to its script-src directive; listing any
// hash makes the web view ignore 'unsafe-inline' for scripts.
std::string policy_with_hashes(std::string_view base, const AssetTable& assets);

Result<PackagedContext> generate_context(const AssetTable& assets);

// Runs generate_context on a thread of its own with an 8 MiB stack and waits for it.
// The error text is the line start-up prints before exiting with code 101.
Result<PackagedContext> generate_context_on_thread(const AssetTable& assets);

}  // namespace pal::framework
