/*
 * Hands one dispatcher to the nine register functions in turn; a new command area needs its own
 * call here to be included.
 */
#include "startup/all_commands.hpp"

#include "commands/registry.hpp"

namespace pal {

void register_all_commands(Dispatcher& d) {
    register_config_commands(d);
    register_ssh_commands(d);
    register_local_term_commands(d);
    register_serial_commands(d);
    register_sftp_session_commands(d);
    register_sftp_io_commands(d);
    register_sftp_transfer_commands(d);
    register_sync_commands(d);
    register_app_commands(d);
}

}  // namespace pal
