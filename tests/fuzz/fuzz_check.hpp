#pragma once
// What a fuzz target holds for every input. A broken promise aborts, so libFuzzer
// keeps the input and the replay test fails on it.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace pal::fuzz {

inline void check(bool holds, std::string_view what) {
    if (holds) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace pal::fuzz
