#pragma once
// A started SFTP session together with the SSH connection that carries it, and the
// handle a command holds for the whole of its work: either a registered session
// (held exclusively) or one the command started for itself.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include "connection/pool_key.hpp"
#include "connection/sftp/session.hpp"
#include "util/error.hpp"
#include "util/shared_map.hpp"

namespace pal::config { class ConfigStore; }
namespace pal::connection { class SshConnection; class SshShell; }

namespace pal::sftp {

struct SftpClient {
    std::shared_ptr<SftpSession> session;
    std::shared_ptr<connection::SshConnection> connection;  // keeps the SSH connection alive
};

// A registry entry of sftp_sessions: one holder at a time, waiters served in the
// order they asked (a ticket gate lets one waiter at a time queue on the mutex).
class RegisteredClient {
public:
    explicit RegisteredClient(SftpClient client) : client_(std::move(client)) {}
    std::unique_lock<std::mutex> lock() {
        std::unique_lock gate(gate_m_);
        const std::uint64_t ticket = next_ticket_++;
        gate_cv_.wait(gate, [&] { return serving_ == ticket; });
        gate.unlock();
        std::unique_lock held(m_);
        gate.lock();
        ++serving_;
        gate.unlock();
        gate_cv_.notify_all();
        return held;
    }
    SftpClient& client() { return client_; }

private:
    std::mutex m_;
    std::mutex gate_m_;
    std::condition_variable gate_cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    SftpClient client_;
};

// What a command holds while it works; both variants reach the client the same way.
class SftpSessionHandle {
public:
    struct Registered {
        std::shared_ptr<RegisteredClient> entry;
        std::unique_lock<std::mutex> lock;
    };
    struct Fresh {
        SftpClient client;
        std::shared_ptr<void> lease;  // returns a shared connection's channel slot when dropped
    };

    explicit SftpSessionHandle(Registered r) : v_(std::move(r)) {}
    explicit SftpSessionHandle(Fresh f) : v_(std::move(f)) {}

    SftpClient& client();
    SftpSession& session() { return *client().session; }

private:
    std::variant<Registered, Fresh> v_;
};

// Opens a session channel on `connection`, asks for the "sftp" subsystem and starts
// the protocol. Errors: "Failed to open SSH channel: ", "SFTP subsystem request failed: ",
// "SFTP session init failed: " + cause.
Result<SftpClient> start_sftp_client(std::shared_ptr<connection::SshConnection> connection);
// A further session for work that can do without one: it never waits for a channel,
// takes one only while another stays free for other commands, and is not tried
// again when the server refuses it ("No SFTP channel free" or the errors above).
Result<SftpClient> start_spare_sftp_client(std::shared_ptr<connection::SshConnection> connection);

// What a host id is resolved against: the registered sessions, the terminals (whose
// connections a "sess_" id borrows), the pool those connections belong to, the saved
// hosts and the data folder with the known-hosts file.
struct SftpSessionSources {
    SharedMap<std::string, std::shared_ptr<RegisteredClient>>& registry;
    SharedMap<std::string, std::shared_ptr<connection::SshShell>>& terminals;
    connection::ConnectionPool& pool;
    const config::ConfigStore& store;
    const std::filesystem::path& data_dir;
};

// Resolves a host id (registry key, "sess_" terminal id, saved host UUID) to a session.
// "LOCAL" is handled by the callers before they come here.
Result<SftpSessionHandle> get_or_create_sftp_session(const SftpSessionSources& from, std::string_view host_id);

}  // namespace pal::sftp
