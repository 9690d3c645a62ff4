// Commands: sftp_sync_dry_run, sftp_sync_execute, check_local_tools.
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "connection/sftp/transfer.hpp"

namespace pal {

void register_sync_commands(Dispatcher& d) {}

}  // namespace pal
