#pragma once
// The shared client handle of one SSH session. A private owner thread makes the
// connection, authenticates, and then runs the session in non-blocking mode: it
// alone calls libssh for the session. Other threads post steps and wait for them.
// Dropping the last handle closes every channel and the session on that thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace pal::connection {

struct ChannelState;
class SshChannel;
struct ClientCore;

// Everything the owner thread needs to connect and log in. Secrets are wiped
// once used.
struct LoginRequest {
    std::string hostname;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> key_path;
    std::filesystem::path known_hosts_file;

    LoginRequest() = default;
    // Moved, never copied: every copy would be one more of the password to wipe.
    LoginRequest(LoginRequest&&) = default;
    LoginRequest& operator=(LoginRequest&&) = default;
    ~LoginRequest();
};

// Events of a login, in order; each future is set once.
struct LoginProgress {
    std::future<VoidResult> handshake;  // TCP, key exchange, host key accepted
    std::future<VoidResult> auth;       // only set when the handshake succeeded
};

// Why the server refused to open a channel (its SSH_MSG_CHANNEL_OPEN_FAILURE). The
// error text then says what the server refused, never libssh's own words.
enum class OpenRefusal {
    None,          // opened, or failed for another reason (time-out, connection lost)
    Refused,       // refused on a connection that never had a channel of ours
    Closing,       // refused below the most channels this connection has carried at once
                   // (none open included): ours that were closed still count at the
                   // server for a moment
    SessionLimit,  // refused with as many of ours open as ever: its limit per connection
};

class SshClient {
public:
    // Starts the owner thread, which connects and logs in. The caller waits on the
    // futures; abandon() tells a login the caller no longer waits for to stop.
    static std::shared_ptr<SshClient> start(LoginRequest request, LoginProgress& progress);

    explicit SshClient(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    void abandon();
    // Ends the session as lost: a user of it saw the server fall silent (an SFTP
    // request timed out for the server's silence). Its channels end, and is_alive()
    // is false from now on, so the next command connects again.
    void end_as_lost();
    bool is_alive() const;
    // Why the session ended ("" while it lives).
    std::string end_reason() const;

    // A step runs on the owner thread after every round of network events until it
    // returns a value. If the session ends first, the step is dropped and the call
    // fails with the reason.
    // A timeout of zero waits without limit; on time-out the step still finishes on
    // the owner thread, its result unused.
    template <class T>
    Result<T> call(std::function<std::optional<Result<T>>()> step,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        bool posted = post(
            [step = std::move(step), promise]() mutable {
                auto r = step();
                if (!r) return false;
                promise->set_value(std::move(*r));
                return true;
            },
            [promise](const std::string& why) { promise->set_value(fail(why)); });
        if (!posted) return fail(end_reason());
        if (timeout.count() != 0 && future.wait_for(timeout) != std::future_status::ready)
            return fail("Timed out waiting for the server");
        return future.get();
    }

    // Queues a step without waiting. False when the session has ended.
    bool post(std::function<bool()> step, std::function<void(const std::string&)> on_end = {});
    // Wakes the owner thread (a reader made room in a channel's inbox, or queued bytes).
    void wake() const;

    // Opens a session channel on the owner thread (waits for the server's answer, at
    // most `timeout` unless zero; a channel confirmed too late is closed again).
    // `refusal`, when given, says why the server refused it.
    Result<std::shared_ptr<ChannelState>> open_session_channel(
        std::chrono::milliseconds timeout = std::chrono::milliseconds(0), OpenRefusal* refusal = nullptr);

    // Channels of ours open on the connection now, and the server's limit of channels
    // per connection once a refusal showed it (0 until then).
    std::size_t channel_count() const;
    std::size_t session_limit() const;

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace pal::connection
