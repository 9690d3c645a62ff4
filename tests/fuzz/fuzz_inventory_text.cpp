// The strict inventory text reader and its record readers. What one of them accepts
// is written back, with each map by key whatever order it was read in, and must read
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/models.hpp"
#include "fuzz_check.hpp"

using namespace pal;
using namespace pal::config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto config = app_config_from_json(text)) {
        const std::string written = app_config_to_json(*config);
        AppConfig rehashed = *config;
        rehashed.hosts.rehash(rehashed.hosts.bucket_count() * 4 + 7);
        rehashed.serial_profiles.rehash(rehashed.serial_profiles.bucket_count() * 4 + 7);
        rehashed.serial_instances.rehash(rehashed.serial_instances.bucket_count() * 4 + 7);
        fuzz::check(app_config_to_json(rehashed) == written, "the written text follows the maps' own order");
        auto again = app_config_from_json(written);
        fuzz::check(again.has_value(), "our own inventory text is refused");
        fuzz::check(app_config_to_json(*again) == written, "our own inventory text reads differently");
    } else {
        fuzz::check(!config.error().text().empty(), "a fault without a text");
    }
    (void)serial_profile_from_json(text);
    (void)serial_device_info_from_json(text);
    (void)serial_profiles_map_from_json(text);
    (void)serial_instances_map_from_json(text);
    return 0;
}
