#include "framework/env_override.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using pal::framework::EnvOverride;

std::vector<std::string> entries(char** env) {
    std::vector<std::string> out;
    for (; env && *env; ++env) out.emplace_back(*env);
    return out;
}

TEST(EnvOverride, RestoreLeavesTheArrayAConcurrentReaderWalksAsItWas) {
    ::unsetenv("PAL_ENV_ABSENT");
    ::setenv("PAL_ENV_PRESENT", "launch", 1);
    EnvOverride absent("PAL_ENV_ABSENT"), present("PAL_ENV_PRESENT");
    absent.set("ours");
    present.set("ours");
    ::setenv("PAL_ENV_AFTER", "after", 1);  // an entry behind the one that goes

    char** before = environ;
    const std::vector<std::string> seen = entries(before);
    absent.restore();
    // The array a reader may still be in is untouched: nothing moved down in it.
    EXPECT_EQ(entries(before), seen);
    present.restore();

    EXPECT_EQ(std::getenv("PAL_ENV_ABSENT"), nullptr);
    ASSERT_NE(std::getenv("PAL_ENV_PRESENT"), nullptr);
    EXPECT_STREQ(std::getenv("PAL_ENV_PRESENT"), "launch");
    ASSERT_NE(std::getenv("PAL_ENV_AFTER"), nullptr);
    EXPECT_STREQ(std::getenv("PAL_ENV_AFTER"), "after");
    EXPECT_EQ(entries(environ).size() + 1, seen.size());

    // glibc still adds and removes variables on the new array.
    ::setenv("PAL_ENV_LATER", "x", 1);
    EXPECT_STREQ(std::getenv("PAL_ENV_LATER"), "x");
    ::unsetenv("PAL_ENV_LATER");
    EXPECT_EQ(std::getenv("PAL_ENV_LATER"), nullptr);
    absent.restore();  // once only
    EXPECT_STREQ(std::getenv("PAL_ENV_AFTER"), "after");
}

}  // namespace
