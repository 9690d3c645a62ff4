#pragma once
// The owner thread's side of one SSH session: what the handle (ssh_client.cpp), the
// login (ssh_login.cpp) and the session loop (ssh_owner_thread.cpp) share.
#include <libssh/libssh.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/libssh_handles.hpp"
#include "connection/ssh_client.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace pal::connection {

// Why a connection whose server stopped answering ended.
inline constexpr const char* kNoAnswerReason = "Connection timed out: no answer from the server";

struct Step {
    std::function<bool()> run;
    std::function<void(const std::string&)> on_end;
};

struct ClientCore {
    // Shared between threads; guarded by m.
    std::mutex m;
    std::deque<Step> incoming;
    bool ended = false;
    std::string end_reason;
    bool stop_requested = false;
    bool lost_requested = false;  // a channel saw the server fall silent (end_as_lost)
    UniqueFd wake_fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    std::atomic<std::uint32_t> next_channel_id{0};
    // Written on the owner thread, read anywhere.
    std::atomic<std::size_t> channel_count{0};
    std::atomic<std::size_t> session_limit{0};

    // Owner thread only.
    SessionPtr session;
    EventPtr event;
    std::vector<Step> steps;
    std::vector<std::shared_ptr<ChannelState>> channels;
    std::size_t peak_channels = 0;  // the most of ours the server has taken at once
    ssh_counter_struct tx{}, rx{};

    void wake() const {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd.get(), &one, sizeof one);
    }
    bool stopping() {
        std::lock_guard g(m);
        return stop_requested;
    }

    void run(LoginRequest request, std::promise<VoidResult> handshake, std::promise<VoidResult> auth);
    VoidResult connect_and_verify(const LoginRequest& r);
    VoidResult authenticate(LoginRequest& r);
    VoidResult log_in_with_password(const std::string& password);
    VoidResult keyboard_interactive(const std::string& password);
    void loop();
    void finish(const std::string& reason);
    std::string error_text() const { return session ? ssh_get_error(session.get()) : "SSH session ended"; }
};

}  // namespace pal::connection
