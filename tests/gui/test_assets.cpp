// The packed asset table: lookup with its fall-backs, round trip of the packed bytes,
// and the policy built from the script hashes.
#include <gtest/gtest.h>

#include "framework/assets.hpp"
#include "framework/packaged_context.hpp"
#include "support/files.hpp"

using namespace pal::framework;

namespace {

// A hand-made table; the packed bytes are never read by the lookup.
constexpr PackedAsset kAssets[] = {
    {"/about.html", {}, 0}, {"/css/core.css", {}, 0}, {"/docs/index.html", {}, 0},
    {"/index.html", {}, 0}, {"/js/x.js", {}, 0},
};
// No script hashes are needed, as the lookup tests use the keys alone.
const AssetTable kTable{kAssets, {}};

}  // namespace

// "/css" is a folder without an index page and so ends at "/index.html", as "/nope" does, while
// "/docs" finds its own index. A missing leading slash and a surplus trailing one make no
// difference: "js/x.js" and "/js/x.js/" both reach "/js/x.js".
TEST(AssetLookup, ExactFileThenHtmlThenFolderIndexThenPage) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/", "/index.html"},       {"", "/index.html"},          {"/css", "/index.html"},
        {"/js/x.js", "/js/x.js"},   {"/nope", "/index.html"},     {"/index.html", "/index.html"},
        {"/about", "/about.html"},  {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
        {"js/x.js", "/js/x.js"},    {"/css/core.css", "/css/core.css"}, {"/js/x.js/", "/js/x.js"},
    };
    for (const auto& c : cases) {
        const PackedAsset* a = resolve_asset(kTable, c.path);
        ASSERT_NE(a, nullptr) << c.path;
        EXPECT_EQ(a->key, c.key) << "request path \"" << c.path << "\"";
    }
}

// Without "/index.html" the last fall-back has nothing to give, so an unknown path yields null and
// no context can be built.
TEST(AssetLookup, TableWithoutPageAnswersNothingForUnknownPaths) {
    constexpr PackedAsset only[] = {{"/js/x.js", {}, 0}};
    AssetTable table{only, {}};
    EXPECT_EQ(resolve_asset(table, "/nope"), nullptr);
    EXPECT_NE(resolve_asset(table, "/js/x.js"), nullptr);
    EXPECT_FALSE(generate_context(table).has_value());
}

TEST(PackedFixture, EveryFileRoundTripsAndIsSorted) {
    const AssetTable& t = packed_assets();
    ASSERT_GE(t.assets.size(), 3u);
    // Strictly less, so a duplicate key fails here as well as a wrong order.
    for (size_t i = 1; i < t.assets.size(); ++i) EXPECT_LT(t.assets[i - 1].key, t.assets[i].key);
    for (const auto& a : t.assets) {
        auto bytes = unpack(a);
        ASSERT_TRUE(bytes.has_value()) << a.key;
        EXPECT_EQ(*bytes, pal::testing::slurp(std::string(PAL_FIXTURE_DIR) + std::string(a.key))) << a.key;
        // Leaves room for small files that packing makes larger: a 10-byte file may take up to 25
        // bytes.
        EXPECT_LT(a.packed.size(), a.plain_size + 16) << a.key;
    }
    EXPECT_EQ(resolve_asset(t, "/")->key, "/index.html");
}

TEST(PackedFixture, PolicyListsOneHashPerScriptInScriptSrc) {
    const AssetTable& t = packed_assets();
    // Fatal on failure, because the expected policy below reads element 0.
    ASSERT_EQ(t.script_hashes.size(), 1u);  // js/fixture.js
    auto ctx = generate_context(t);
    ASSERT_TRUE(ctx.has_value());
    // Compared as a whole string, so an additional source or a changed order in the policy fails
    // too.
    EXPECT_EQ(ctx->content_security_policy,
              "default-src 'self'; script-src 'self' 'unsafe-inline' " + std::string(t.script_hashes[0]) +
                  "; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.width, 1200);
    EXPECT_EQ(ctx->window.height, 800);
    EXPECT_EQ(ctx->identifier, "com.palisandrix.app");
    EXPECT_EQ(ctx->icon.rgba.size(), 262144u);
}

// Both outcomes have to come back from the other thread: the finished context, and the error for a
// table without a page.
TEST(PackedFixture, ContextBuiltOnItsOwnThread) {
    auto ctx = generate_context_on_thread(packed_assets());
    ASSERT_TRUE(ctx.has_value());
    constexpr PackedAsset only[] = {{"/js/x.js", {}, 0}};
    auto failed = generate_context_on_thread(AssetTable{only, {}});
    ASSERT_FALSE(failed.has_value());
    // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
    // rest of the message open.
    EXPECT_EQ(failed.error().text().rfind("The packaged context failed while being created", 0), 0u);
}

TEST(PackedFixture, UnpackRejectsDamagedBytes) {
    // The bytes are plain text, not a brotli stream; unpack has to report that through an empty
    // result.
    const PackedAsset damaged{"/x.js", "not brotli at all", 40};
    EXPECT_FALSE(unpack(damaged).has_value());
}
