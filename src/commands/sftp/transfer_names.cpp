/*
 * Splits a path at either separator and keeps the last part that counts, so "a/b/./" gives "b".
 */
#include "commands/sftp/transfer_names.hpp"

#include "util/utf8.hpp"

namespace pal::sftp {

std::optional<std::string> last_path_component(std::string_view path) {
    std::string_view last;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = path.size();
        auto part = path.substr(at, end - at);
        if (!part.empty() && part != ".") last = part;
        // After the final part this is size + 1, which ends the loop.
        at = end + 1;
    }
    if (last.empty() || last == "..") return std::nullopt;
    return utf8_lossy(last);
}

}  // namespace pal::sftp
