#pragma once
// The SFTP session behind a host id of the page, found across the state: an open
// session of the registry, a terminal's connection, or a saved host's dedicated one.
#include <string_view>

#include "connection/sftp/client.hpp"
#include "util/error.hpp"

namespace pal {
struct AppState;

// Resolves a host id (registry key, "sess_" terminal id, saved host UUID) to a session.
// "LOCAL" is handled by the callers before they come here.
Result<sftp::SftpSessionHandle> get_or_create_sftp_session(AppState& state, std::string_view host_id);

}  // namespace pal
