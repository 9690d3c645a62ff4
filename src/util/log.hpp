#pragma once
// Logging to standard error, filtered by the PALISANDRIX_LOG variable.
// Filter syntax: comma-separated directives, each "level" or "target=level" or
// "target" (all levels); the longest matching target prefix wins. Targets are
// module paths such as "palisandrix::config::store".
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace pal::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

constexpr const char* kEnvVar = "PALISANDRIX_LOG";

// Start-up: defaults the variable to "info" when absent or not valid UTF-8,
// then installs the filter it holds.
void init_from_env();

// Replaces the filter (tests).
void set_filter(std::string_view filter);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Every record that passes the filter is also handed to this observer (tests use
// it to prove that no secret reaches the log). Pass an empty function to remove it.
void set_observer(std::function<void(Level, std::string_view target, std::string_view msg)> observer);

// Flushes standard error; called before a fast exit.
void flush();

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace pal::log
