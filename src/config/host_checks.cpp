/*
 * Checks records one by one and stops at the first failure; the host map is unordered, so which of
 * several bad hosts is reported can vary.
 */
#include "config/host_checks.hpp"

namespace pal::config {

VoidResult check_names(std::string_view hostname, std::string_view username) {
    if (hostname.find('\0') != std::string_view::npos) return fail("host name contains a NUL character");
    if (username.find('\0') != std::string_view::npos) return fail("user name contains a NUL character");
    return {};
}

VoidResult check_app_config(const AppConfig& config) {
    for (const auto& [key, host] : config.hosts) {
        const std::string prefix = "host `" + key.to_string() + "`: ";
        if (host.id != key) return fail(prefix + "its id `" + host.id.to_string() + "` differs from its key");
        // check_names does not know the record, so the prefix tells which host failed.
        if (auto r = check_names(host.hostname, host.username); !r) return fail(prefix, r.error());
    }
    return {};
}

}  // namespace pal::config
