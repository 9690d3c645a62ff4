// Commands: sftp_sync_dry_run, sftp_sync_execute, check_local_tools.
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "sync/tool_probe.hpp"

namespace pal {

void register_sync_commands(Dispatcher& d) {
    // Runs both programs on this worker, one after the other; never fails.
    d.add("check_local_tools", [](CommandContext&) -> Result<Json> { return sync::to_json(sync::check_local_tools()); });
}

}  // namespace pal
