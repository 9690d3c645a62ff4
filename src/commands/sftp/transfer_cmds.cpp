// Commands: sftp_write_binary, sftp_upload_path, cancel_sftp_transfer, sftp_download, sftp_to_clipboard.
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "connection/sftp/transfer.hpp"

namespace pal {

void register_sftp_transfer_commands(Dispatcher& d) {}

}  // namespace pal
