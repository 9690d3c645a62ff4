#pragma once
// Each area registers its own commands; startup/all_commands.cpp calls them all.
namespace pal {
class Dispatcher;

void register_app_commands(Dispatcher& d);          // commands/app_cmds.cpp
void register_config_commands(Dispatcher& d);       // commands/app_cmds.cpp (configuration and security)
void register_ssh_commands(Dispatcher& d);          // commands/ssh_cmds.cpp
void register_local_term_commands(Dispatcher& d);   // commands/local_term.cpp
void register_serial_commands(Dispatcher& d);       // commands/serial_cmds.cpp
void register_sftp_session_commands(Dispatcher& d); // commands/sftp/session_cmds.cpp
void register_sftp_io_commands(Dispatcher& d);      // commands/sftp/io_cmds.cpp
void register_sftp_transfer_commands(Dispatcher& d);// commands/sftp/transfer_cmds.cpp
void register_sync_commands(Dispatcher& d);         // commands/sftp/sync_cmds.cpp (and the tool probe)
}  // namespace pal
