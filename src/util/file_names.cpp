#include "util/file_names.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal {
namespace {

constexpr std::string_view kLead = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kEscapeSize = 7;            // U+FFFD and a 4-byte tag

// The byte that the tag at the start of `s` stands for, or -1. The tags are
// U+E0100..U+E017F: F3 A0 84 80 .. F3 A0 85 BF.
int tag_byte(std::string_view s) {
    if (s.size() < 4 || s[0] != '\xF3' || s[1] != '\xA0') return -1;
    const auto third = static_cast<unsigned char>(s[2]), fourth = static_cast<unsigned char>(s[3]);
    if ((third != 0x84 && third != 0x85) || fourth < 0x80 || fourth > 0xBF) return -1;
    return 0x80 + ((third - 0x84) << 6) + (fourth - 0x80);
}

// The byte of the escape at the start of `s`, or -1.
int escape_byte(std::string_view s) {
    if (!s.starts_with(kLead)) return -1;
    return tag_byte(s.substr(kLead.size()));
}

void append_escape(std::string& out, unsigned char byte) {
    const unsigned k = byte - 0x80u;  // never below: an ASCII byte is always a character
    out.append(kLead);
    out.push_back('\xF3');
    out.push_back('\xA0');
    out.push_back(static_cast<char>(0x84 + (k >> 6)));
    out.push_back(static_cast<char>(0x80 + (k & 0x3F)));
}

}  // namespace

std::string file_name_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const std::string_view rest = s.substr(i);
        if (escape_byte(rest) >= 0) {
            // A real U+FFFD and tag would read as an escape: the U+FFFD goes as bytes.
            for (char c : kLead) append_escape(out, static_cast<unsigned char>(c));
            i += kLead.size();
            continue;
        }
        if (std::size_t n = utf8_char_length(rest); n > 0) {
            out.append(rest.substr(0, n));
            i += n;
        } else {
            append_escape(out, static_cast<unsigned char>(rest[0]));
            ++i;
        }
    }
    return out;
}

Result<std::string> file_name_bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (int b = escape_byte(text.substr(i)); b >= 0) {
            out.push_back(static_cast<char>(b));
            i += kEscapeSize;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    if (file_name_text(out) != text)
        return fail("Refused name " + utf8_lossy(text) +
                    ": it escapes bytes that form a character; write the character itself");
    return out;
}

}  // namespace pal
