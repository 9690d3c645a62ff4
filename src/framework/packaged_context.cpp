/*
 * Builds what the window needs from the asset table: a content security policy extended by the
 * script hashes, a drawn icon, and a borrowed pointer to the table, which must therefore outlive
 * the result. The work can run on a thread with an 8 MiB stack while the caller waits in join;
 * failures there come back as an error Result.
 */
#include "framework/packaged_context.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace pal::framework {

namespace {

constexpr size_t kContextStackSize = 8 * 1024 * 1024;

struct ContextSlot {
    const AssetTable* assets;
    std::optional<Result<PackagedContext>> result;
};

void* generate_context_thread_fn(void* arg) {
    auto* slot = static_cast<ContextSlot*>(arg);
    // An exception leaving a thread's start function would end the program, so it is stored as an
    // error instead.
    try {
        slot->result = generate_context(*slot->assets);
    } catch (const std::exception& e) {
        slot->result = fail(std::string(e.what()));
    }
    return nullptr;
}

}  // namespace

// A rounded rosewood square with a light ">_" prompt: drawn, not loaded, so the
// executable carries no image file (the installed icons are made from it too).
WindowIcon draw_window_icon() {
    constexpr int n = WindowIcon::kSize;
    WindowIcon icon;
    icon.rgba.resize(static_cast<size_t>(n) * n * 4);
    auto inside_rounded = [](int x, int y, int lo, int hi, int r) {
        // Clamps the point to the rectangle inset by r and measures the distance to it, so only
        // corners are cut: with lo 8 and r 40, (8, 8) is 3200 from (48, 48), above 1600, and falls
        // outside.
        int cx = x < lo + r ? lo + r : (x > hi - r ? hi - r : x);
        int cy = y < lo + r ? lo + r : (y > hi - r ? hi - r : y);
        return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
    };
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            if (!inside_rounded(x, y, 8, n - 9, 40)) continue;  // transparent corners
            std::uint8_t* px = &icon.rgba[(static_cast<size_t>(y) * n + x) * 4];
            int dy = std::abs(y - 128);
            // The arms narrow to a tip at x = 112, y = 128: at x = 84 the centre line is 20 rows
            // away, so dy 11 to 29 is lit.
            bool chevron = x >= 56 && x < 112 && dy <= 40 && std::abs(dy - (112 - x) * 40 / 56) < 10;
            bool underscore = y >= 150 && y < 170 && x >= 124 && x < 196;
            // Runs from 90 at the top to below 150, so it fits a byte.
            auto shade = static_cast<std::uint8_t>(90 + y * 60 / n);
            px[0] = shade;
            px[1] = static_cast<std::uint8_t>(shade / 3);
            px[2] = static_cast<std::uint8_t>(shade / 5);
            px[3] = 255;
            if (chevron || underscore) px[0] = px[1] = px[2] = 235;
        }
    }
    return icon;
}

std::string policy_with_hashes(std::string_view base, const AssetTable& assets) {
    std::string hashes;
    for (std::string_view h : assets.script_hashes) {
        hashes += ' ';
        hashes += h;
    }
    std::string policy(base);
    auto at = policy.find("script-src");
    if (at == std::string::npos) return policy + "; script-src 'self'" + hashes;
    // The hashes go before the directive's semicolon: "script-src 'self'; img-src x" with hash H
    // becomes "script-src 'self' H; img-src x".
    auto end = policy.find(';', at);
    policy.insert(end == std::string::npos ? policy.size() : end, hashes);
    return policy;
}

Result<PackagedContext> generate_context(const AssetTable& assets) {
    if (!assets.find("/index.html")) return fail("the asset table has no /index.html");
    PackagedContext ctx;
    ctx.content_security_policy = policy_with_hashes(kBasePolicy, assets);
    ctx.assets = &assets;
    ctx.icon = draw_window_icon();
    return ctx;
}

Result<PackagedContext> generate_context_on_thread(const AssetTable& assets) {
    ContextSlot slot{&assets, std::nullopt};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextStackSize);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, generate_context_thread_fn, &slot);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail("Failed to create a thread with an 8 MiB stack: " + errno_text(rc));
    // The thread writes into `slot` on this stack frame, so the function must not return before
    // the join.
    rc = pthread_join(thread, nullptr);
    if (rc != 0) return fail("Failed to wait for the context thread: " + errno_text(rc));
    if (!slot.result) return fail(std::string("The packaged context failed while being created"));
    if (!*slot.result) return fail("The packaged context failed while being created: " + slot.result->error().text());
    return std::move(**slot.result);
}

}  // namespace pal::framework
