/*
 * Collects a session's pending bytes and starts over behind a marker once a chunk would pass the
 * limit.
 */
#include "serial/output_buffer.hpp"

namespace pal::serial {

void append_output(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> chunk) {
    // Landing exactly on the limit still keeps everything.
    if (buffer.size() + chunk.size() > kOutputLimit) {
        buffer.clear();
        buffer.insert(buffer.end(), kOverflowMarker.begin(), kOverflowMarker.end());
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
}

}  // namespace pal::serial
