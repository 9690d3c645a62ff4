#include "util/json.hpp"

#include <array>
#include <cstring>

namespace pal {

void append_json_string(std::string& out, std::string_view s) {
    out += dump_json(Json(std::string(s)));
}

void append_byte_array(std::string& out, const unsigned char* data, std::size_t len) {
    // Precomputed "0".."255" texts; at most 4 characters per byte with the comma.
    static const auto table = [] {
        struct Entry { char text[4]; unsigned char len; };
        std::array<Entry, 256> t{};
        for (int i = 0; i < 256; ++i) {
            auto s = std::to_string(i);
            std::memcpy(t[i].text, s.data(), s.size());
            t[i].len = static_cast<unsigned char>(s.size());
        }
        return t;
    }();
    out.reserve(out.size() + len * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < len; ++i) {
        if (i) out.push_back(',');
        const auto& e = table[data[i]];
        out.append(e.text, e.len);
    }
    out.push_back(']');
}

}  // namespace pal
