// A request line as the driver reads it, then its arguments through every command
// argument reader and record reader. Readers answer bad input with an error (or the
// dispatcher's ArgumentError); any other exception escaping here is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "config/models.hpp"
#include "connection/quick_connect.hpp"
#include "fuzz_check.hpp"
#include "sync/action_reader.hpp"
#include "util/json.hpp"

using namespace pal;

namespace {

// Every reader of CommandContext on one key; a refusal is the ArgumentError.
void read_key(const CommandContext& ctx, std::string_view key) {
    auto attempt = [](auto&& read) {
        try {
            read();
        } catch (const ArgumentError& e) {
            fuzz::check(std::string_view(e.what()).starts_with("invalid args `"), "an argument error of another form");
        }
    };
    attempt([&] { (void)ctx.text(key); });
    attempt([&] { (void)ctx.flag(key); });
    attempt([&] { (void)ctx.u16(key); });
    attempt([&] { (void)ctx.u32(key); });
    attempt([&] { (void)ctx.text_array(key); });
    attempt([&] { (void)ctx.opt_text(key); });
    attempt([&] { (void)ctx.opt_u16(key); });
    attempt([&] { (void)ctx.opt_u32(key); });
    attempt([&] { (void)ctx.record<config::AppConfig>(key, config::app_config_from_value); });
    attempt([&] { (void)ctx.record<config::SerialProfile>(key, config::serial_profile_from_value); });
    attempt([&] { (void)ctx.record<config::SerialDeviceInfo>(key, config::serial_device_info_from_value); });
    attempt([&] { (void)ctx.opt_record<QuickConnectPayload>(key, read_quick_connect_payload); });
    attempt([&] { (void)ctx.record<std::vector<sync::SyncAction>>(key, sync::sync_actions_from_value); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static AppState state;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    JsonInput in = read_json_input(line, "id");
    fuzz::check(!in.error || !in.error->text().empty(), "a fault without a text");
    if (in.salvaged) (void)dump_json(*in.salvaged);
    (void)dump_json(in.value);
    if (in.error || !in.value.is_object()) return 0;
    const Json* args = in.value.contains("args") ? &in.value["args"] : &in.value;
    CommandContext ctx("fuzz", *args, state);
    for (std::string_view key : {"args", "text", "config", "payload", "actions", "port", "profile"}) read_key(ctx, key);
    if (args->is_object())
        for (const auto& [key, value] : args->items()) {
            read_key(ctx, key);
            (void)describe_json_value(value);
        }
    // The readers that take the value itself, arrays of fields included.
    (void)config::serial_profile_from_value_array(*args);
    (void)config::serial_device_info_from_value_array(*args);
    (void)config::serial_profiles_map_from_value(*args);
    (void)config::serial_instances_map_from_value(*args);
    return 0;
}
