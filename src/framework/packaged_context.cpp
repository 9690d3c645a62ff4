#include "framework/packaged_context.hpp"

#include <pthread.h>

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
    try {
        slot->result = generate_context(*slot->assets);
    } catch (const std::exception& e) {
        slot->result = fail(std::string(e.what()));
    }
    return nullptr;
}

}  // namespace

std::string policy_with_hashes(std::string_view base, const AssetTable& assets) {
    std::string hashes;
    for (std::string_view h : assets.script_hashes) {
        hashes += ' ';
        hashes += h;
    }
    std::string policy(base);
    auto at = policy.find("script-src");
    if (at == std::string::npos) return policy + "; script-src 'self'" + hashes;
    auto end = policy.find(';', at);
    policy.insert(end == std::string::npos ? policy.size() : end, hashes);
    return policy;
}

Result<PackagedContext> generate_context(const AssetTable& assets) {
    if (!assets.find("/index.html")) return fail("the asset table has no /index.html");
    PackagedContext ctx;
    ctx.content_security_policy = policy_with_hashes(kBasePolicy, assets);
    ctx.assets = &assets;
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
    rc = pthread_join(thread, nullptr);
    if (rc != 0) return fail("Failed to wait for the context thread: " + errno_text(rc));
    if (!slot.result) return fail(std::string("The packaged context failed while being created"));
    if (!*slot.result) return fail("The packaged context failed while being created: " + slot.result->error().text());
    return std::move(**slot.result);
}

}  // namespace pal::framework
