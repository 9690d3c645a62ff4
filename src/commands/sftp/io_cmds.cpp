// Commands: sftp_list_files, sftp_read_file, sftp_write_file, sftp_create_entry, sftp_delete, sftp_rename, sftp_copy.
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "connection/sftp/fs.hpp"

namespace pal {

void register_sftp_io_commands(Dispatcher& d) {}

}  // namespace pal
