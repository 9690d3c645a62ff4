#pragma once
// Whether a local program can be run: started by its bare name (looked up in PATH)
// with empty standard input, its output read and thrown away, exit code 0 wanted.
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace pal::sync {

// A program that has not exited within `limit` is killed and counts as absent.
bool probe_tool(std::string_view program, std::span<const std::string> args,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

struct ToolStatus {
    bool rsync = false;
    bool sshpass = false;
    std::string local_os;
};

// "rsync --version", then "sshpass -V"; never side by side.
ToolStatus check_local_tools();

Json to_json(const ToolStatus& status);

}  // namespace pal::sync
