// Commands: sftp_open_session, sftp_close_session.
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "connection/sftp/client.hpp"

namespace pal {

void register_sftp_session_commands(Dispatcher& d) {}

}  // namespace pal
