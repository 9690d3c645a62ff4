#pragma once
// The parts of the state an SFTP host id is resolved against.
#include "app/app_state.hpp"
#include "connection/sftp/client.hpp"

namespace pal {

inline sftp::SftpSessionSources sftp_sources(AppState& state) {
    return {state.sftp_sessions, state.ssh_sessions, state.connections, *state.store, state.data_dir};
}

}  // namespace pal
