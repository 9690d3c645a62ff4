/*
 * Checks which log messages pass, with the filter taken from the environment or set directly. The
 * filter belongs to the whole process, so each test ends by putting it back to the `info` level
 * for those that follow.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/log.hpp"

using namespace pal;

TEST(LogFilter, EnvironmentDefaults) {
    struct Case {
        const char* value;  // nullptr: unset
        const char* after;  // the variable afterwards
        bool info_passes;
        bool error_passes;
    } cases[] = {
        {nullptr, "info", true, true},
        {"\xff\xfe", "info", true, true},  // not valid UTF-8
        {"", "", false, true},             // present and empty stays: errors only
        {"warn", "warn", false, true},
        {"palisandrix::serial=info,error", "palisandrix::serial=info,error", false, true},
    };
    // In the last row the serial directive does not cover the plain `palisandrix` target, so the
    // bare `error` decides: Info is held back and Error passes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv(log::kEnvVar, c.value, 1);
        else unsetenv(log::kEnvVar);
        log::init_from_env();
        // init_from_env also writes to the environment: an unset or unreadable value is replaced
        // by `info`, others stay as they were.
        EXPECT_STREQ(std::getenv(log::kEnvVar), c.after);
        EXPECT_EQ(log::enabled(log::Level::Info, "palisandrix"), c.info_passes);
        EXPECT_EQ(log::enabled(log::Level::Error, "palisandrix"), c.error_passes);
    }
    // The last row leaves its value behind; unsetting it and reading again gives the `info`
    // default of the first row.
    unsetenv(log::kEnvVar);
    log::init_from_env();
}

TEST(LogFilter, MostSpecificTargetWins) {
    // The longest matching target decides, not the loosest level: `serial::stream` follows its own
    // `error` although `serial` allows debug, and `config::store` falls back to `warn`.
    log::set_filter("warn,palisandrix::serial=debug,palisandrix::serial::stream=error");
    EXPECT_TRUE(log::enabled(log::Level::Debug, "palisandrix::serial::supervisor"));
    EXPECT_FALSE(log::enabled(log::Level::Warn, "palisandrix::serial::stream"));
    EXPECT_TRUE(log::enabled(log::Level::Warn, "palisandrix::config::store"));
    EXPECT_FALSE(log::enabled(log::Level::Info, "palisandrix::config::store"));

    std::vector<std::string> seen;
    log::set_observer([&](log::Level, std::string_view t, std::string_view m) {
        seen.push_back(std::string(t) + "|" + std::string(m));
    });
    log::info("palisandrix::config::store", "hidden {}", 1);
    log::warn("palisandrix::config::store", "shown {}", 2);
    // The observer holds a reference to `seen`, so it must be taken off before the test returns.
    log::set_observer({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "palisandrix::config::store|shown 2");
    log::set_filter("info");
}
