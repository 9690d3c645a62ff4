#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/host.hpp"
#include "commands/registry.hpp"

namespace pal {

void register_app_commands(Dispatcher& d) {
    d.add("force_app_exit", [](CommandContext& ctx) -> Result<Json> {
        // The host flushes the log and ends the process with code 0; the answer may never arrive.
        ctx.host().exit(0);
        return Json(nullptr);
    });
}

void register_config_commands(Dispatcher&) {}

}  // namespace pal
