// File names from the file systems and from the page: every byte string has one
// text that leads back to it, and every text the page may send names one byte string.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "util/file_names.hpp"
#include "util/text.hpp"

using namespace pal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);

    // As a name on disk or on a server.
    const std::string text = file_name_text(in);
    fuzz::check(is_valid_utf8(text), "a text that is not UTF-8");
    auto back = file_name_bytes(text);
    fuzz::check(back.has_value(), "a written text refused");
    fuzz::check(back && *back == in, "a text leads to other bytes");
    if (is_valid_utf8(in) && in.find("\xEF\xBF\xBD\xF3\xA0") == std::string_view::npos)
        fuzz::check(text == in, "valid UTF-8 changed");
    // A path's parts are written each alone.
    if (auto slash = in.find('/'); slash != std::string_view::npos)
        fuzz::check(text == file_name_text(in.substr(0, slash)) + "/" + file_name_text(in.substr(slash + 1)),
                    "a path written unlike its parts");

    // As a text from the page: accepted only as the one text of the bytes it names.
    if (auto bytes = file_name_bytes(in)) {
        fuzz::check(file_name_text(*bytes) == in, "an accepted text is not the bytes' own");
        fuzz::check(bytes->find('/') == std::string::npos || in.find('/') != std::string_view::npos,
                    "an escape made a separator");
    } else {
        fuzz::check(is_valid_utf8(bytes.error().text()), "a refusal that is not UTF-8");
    }
    return 0;
}
