#pragma once
// The pending output of a session, bounded so an unpolled session cannot eat memory.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pal::serial {

constexpr std::size_t kOutputLimit = 1048576;
constexpr std::string_view kOverflowMarker = "\n\n[...BUFFER OVERFLOW - CLEARED...]\n\n";

// Appends `chunk`; when that would go past the limit, what was pending is dropped
// and the overflow marker stands in its place, followed by the chunk.
void append_output(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> chunk);

}  // namespace pal::serial
