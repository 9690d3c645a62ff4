#pragma once
// What a saved password can answer in a keyboard-interactive login: one hidden prompt
// in the login's first round with prompts. Anything else fails with a text naming the
// prompts, so the user learns what the server wants instead of "Authentication failed".
#include <optional>
#include <string>
#include <vector>

namespace pal::connection {

struct KbdPrompt {
    std::string text;  // as the server sent it
    bool echo = false; // shown as typed: not a password prompt
};

// nullopt: answer the single prompt with the password. Otherwise the failure text.
// `after_password`: the password has been given in an earlier round.
std::optional<std::string> refuse_challenge(const std::vector<KbdPrompt>& prompts, bool after_password);

}  // namespace pal::connection
