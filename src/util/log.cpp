/*
 * Filters log records by target and level and writes them to standard error through spdlog. A
 * filter string is parsed into directives, which are kept in one process-wide State. The logging
 * templates in the header ask enabled() and then call write(), which does no filtering itself. A
 * shared mutex guards the directives and the observer: logging threads take it shared, the setters
 * take it exclusively.
 */
#include "util/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "util/text.hpp"

namespace pal::log {
namespace {

struct Directive {
    std::string target;  // empty: every target
    // The most detailed level that passes. Level{0} lies below Error, so it blocks the whole
    // target.
    Level level;
};

struct State {
    std::shared_mutex mutex;
    std::vector<Directive> directives{{"", Level::Error}};
    std::function<void(Level, std::string_view, std::string_view)> observer;
    // Set once in state() and not replaced afterwards, so it is used without taking the mutex.
    std::shared_ptr<spdlog::logger> logger;
};

State& state() {
    static State* s = [] {
        auto* st = new State();  // never destroyed: threads may log during exit
        st->logger = std::make_shared<spdlog::logger>("palisandrix",
                                                      std::make_shared<spdlog::sinks::stderr_sink_mt>());
        // The bracket opened here is closed by the format string in write(), which gives `[time
        // LEVEL target] message`.
        st->logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc);
        st->logger->set_level(spdlog::level::trace);
        st->logger->flush_on(spdlog::level::trace);
        return st;
    }();
    return *s;
}

std::optional<Level> parse_level(std::string_view s) {
    std::string l = to_lower_ascii(trim_ascii(s));
    if (l == "error") return Level::Error;
    if (l == "warn") return Level::Warn;
    if (l == "info") return Level::Info;
    if (l == "debug") return Level::Debug;
    if (l == "trace") return Level::Trace;
    return std::nullopt;
}

// For example, "info,palisandrix::config=debug" yields the config directive first and the
// catch-all second. A Debug record of palisandrix::config::store then passes, while one of
// palisandrix::ui fails, as 4 <= 3 is false.
std::vector<Directive> parse_filter(std::string_view filter) {
    std::vector<Directive> out;
    bool off_seen = false;
    for (auto part : split(filter, ',')) {
        part = trim_ascii(part);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto lvl = parse_level(part)) out.push_back({"", *lvl});
            else if (to_lower_ascii(part) == "off") off_seen = true;
            else out.push_back({std::string(part), Level::Trace});
        } else {
            auto target = trim_ascii(part.substr(0, eq));
            auto lvl_text = part.substr(eq + 1);
            if (auto lvl = parse_level(lvl_text)) out.push_back({std::string(target), *lvl});
            else if (to_lower_ascii(trim_ascii(lvl_text)) == "off") out.push_back({std::string(target), Level{0}});
        }
    }
    // No directive at all means errors only.
    if (out.empty() && !off_seen) out.push_back({"", Level::Error});
    // Longest target first, so the first match is the most specific.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return out;
}

const char* level_name(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN ";
        case Level::Info: return "INFO ";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

}  // namespace

void init_from_env() {
    const char* v = std::getenv(kEnvVar);
    if (v == nullptr || !is_valid_utf8(v)) {
        setenv(kEnvVar, "info", 1);
        // The pointer from getenv may no longer be valid after setenv, so v is set again. Changing
        // the environment is not synchronised with other threads that read it, hence the call
        // belongs at start-up.
        v = "info";
    }
    set_filter(v);
}

void set_filter(std::string_view filter) {
    // Parsed before the lock is taken, so logging threads wait only for the swap.
    auto parsed = parse_filter(filter);
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.directives = std::move(parsed);
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    std::shared_lock lock(s.mutex);
    for (const auto& d : s.directives) {
        // The first match decides even when it refuses the record; a broader directive further
        // down is not consulted. The prefix is compared as plain text, so `net` also covers
        // `network`.
        if (d.target.empty() || target.starts_with(d.target)) return level <= d.level;
    }
    return false;
}

void write(Level level, std::string_view target, std::string_view message) {
    auto& s = state();
    std::function<void(Level, std::string_view, std::string_view)> observer;
    {
        std::shared_lock lock(s.mutex);
        // Copied so that the call below runs without the lock; an observer that calls set_observer
        // would otherwise deadlock.
        observer = s.observer;
    }
    // The spdlog level is fixed because the real one is already in the text.
    s.logger->log(spdlog::level::info, "{} {}] {}", level_name(level), target, message);
    if (observer) observer(level, target, message);
}

void set_observer(std::function<void(Level, std::string_view, std::string_view)> observer) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    s.observer = std::move(observer);
}

void flush() {
    state().logger->flush();
    std::fflush(stderr);
}

}  // namespace pal::log
