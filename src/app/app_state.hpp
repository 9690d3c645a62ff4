#pragma once
// The managed application state: the configuration store and eight shared maps.
// Built once at start-up and alive until the process ends; each map has its own lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/shared_map.hpp"
#include "connection/pool_key.hpp"

namespace pal {
class Host;
class WorkerPool;
namespace config { class ConfigStore; }
namespace connection { class SshConnection; class SshShell; }
namespace serial { class SessionSender; }
namespace sftp { class RegisteredClient; class CancelGeneration; }
namespace terminal { class LocalPty; }

struct AppState {
    std::shared_ptr<config::ConfigStore> store;
    connection::ConnectionPool connections;
    SharedMap<std::string, std::shared_ptr<serial::SessionSender>> serial_senders;
    SharedMap<std::string, std::vector<std::uint8_t>> serial_buffers;
    SharedMap<std::string, std::string> serial_statuses;
    SharedMap<std::string, std::shared_ptr<connection::SshShell>> ssh_sessions;
    SharedMap<std::string, std::shared_ptr<sftp::RegisteredClient>> sftp_sessions;
    // Per host id: a cancel generation (connection/sftp/cancel.hpp), so a new upload
    // cannot undo a cancel that the running ones have not seen yet.
    SharedMap<std::string, std::shared_ptr<sftp::CancelGeneration>> transfer_cancel_flags;
    SharedMap<std::string, std::shared_ptr<terminal::LocalPty>> local_ptys;

    // Not part of the specified state, but every command needs them: the window (or a
    // stand-in) for events and dialogs, the data folder, and the pool for background jobs.
    Host* host = nullptr;
    WorkerPool* pool = nullptr;
    std::filesystem::path data_dir;
};

}  // namespace pal
