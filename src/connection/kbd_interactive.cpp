#include "connection/kbd_interactive.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::connection {

namespace {

constexpr std::size_t kPromptShown = 80;  // characters of a prompt kept in the text

// The server's prompt as it can appear in an error text: valid UTF-8, no control
// characters, not too long.
std::string shown_prompt(const std::string& raw) {
    std::string text = utf8_lossy(trim_ascii(raw));
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool starts_char = (c & 0xC0) != 0x80;
        if (starts_char && ++chars > kPromptShown) {
            out += "...";
            break;
        }
        out.push_back(c < 0x20 || c == 0x7F ? ' ' : text[i]);
    }
    return "\"" + out + "\"";
}

}  // namespace

std::optional<std::string> refuse_challenge(const std::vector<KbdPrompt>& prompts, bool after_password) {
    if (!after_password && prompts.size() == 1 && !prompts[0].echo) return std::nullopt;
    std::string named;
    for (const auto& p : prompts) {
        if (!named.empty()) named += ", ";
        named += shown_prompt(p.text);
        if (p.echo) named += " (shown as typed)";
    }
    if (after_password)
        return "Authentication failed: after the password the server asks for " + named +
               ", which the saved password cannot answer";
    return "Authentication failed: the server asks for " + named +
           "; the saved password answers only a single hidden password prompt";
}

}  // namespace pal::connection
