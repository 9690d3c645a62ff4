// The owner thread's body: the login, then the session loop in non-blocking mode, and
// the session's end.
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>

#include "connection/channel_state.hpp"
#include "connection/client_core.hpp"

namespace pal::connection {

namespace {

// A keepalive asks the server for an answer every 10 s. Three in a row with nothing
// at all from the server, over 30 s of its silence, end the connection as lost (as
// OpenSSH's ServerAliveInterval 10 with ServerAliveCountMax 3): a NAT or firewall that
// forgot the connection sends no error either.
constexpr auto kKeepaliveInterval = std::chrono::seconds(10);
constexpr int kUnansweredKeepalives = 3;

int on_wake(socket_t fd, int, void*) {
    std::uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
    return 0;
}

}  // namespace

void ClientCore::run(LoginRequest request, std::promise<VoidResult> handshake, std::promise<VoidResult> auth) {
    auto hs = connect_and_verify(request);
    bool go_on = hs.has_value();
    handshake.set_value(hs);
    if (!go_on) {
        auth.set_value(fail("SSH handshake failed"));
        finish(hs.error().text());
        return;
    }
    if (stopping()) {
        auth.set_value(fail("Connection abandoned"));
        finish("Connection abandoned");
        return;
    }
    auto au = authenticate(request);
    go_on = au.has_value();
    auth.set_value(au);
    if (!go_on) {
        finish(au.error().text());
        return;
    }
    loop();
}

// ---- the session loop (owner thread, non-blocking mode) ----

void ClientCore::loop() {
    ssh_session s = session.get();
    ssh_set_blocking(s, 0);
    ssh_set_counters(s, &tx, &rx);
    event.reset(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), s) != SSH_OK ||
        ssh_event_add_fd(event.get(), wake_fd.get(), POLLIN, on_wake, nullptr) != SSH_OK) {
        finish("Could not start the SSH event loop");
        return;
    }

    using clock = std::chrono::steady_clock;
    auto last_rx = clock::now();
    std::uint64_t last_rx_bytes = rx.in_bytes;
    auto next_keepalive = clock::now() + kKeepaliveInterval;
    int unanswered = 0;  // keepalives sent since the server's last byte

    for (;;) {
        bool lost = false;
        {
            std::lock_guard g(m);
            if (stop_requested) break;
            lost = lost_requested;
            while (!incoming.empty()) {
                steps.push_back(std::move(incoming.front()));
                incoming.pop_front();
            }
        }
        if (lost) {
            finish(kNoAnswerReason);
            return;
        }
        for (std::size_t i = 0; i < steps.size();) {
            if (steps[i].run())
                steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        bool more_to_send = false;
        for (auto& st : channels) more_to_send |= st->pump();
        std::erase_if(channels, [](const auto& st) { return st->channel == nullptr; });
        channel_count = channels.size();

        if (!ssh_is_connected(s) || (ssh_get_status(s) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
            std::string why = ssh_get_error(s);
            finish(why.empty() ? "Connection closed by the server" : why);
            return;
        }
        auto now = clock::now();
        if (rx.in_bytes != last_rx_bytes) {
            last_rx_bytes = rx.in_bytes;
            last_rx = now;
            unanswered = 0;
        }
        if (unanswered >= kUnansweredKeepalives && now - last_rx >= kKeepaliveInterval * kUnansweredKeepalives) {
            finish(kNoAnswerReason);
            return;
        }
        if (now >= next_keepalive) {
            // A keepalive wants a reply; the first call collects the previous reply
            // if one is outstanding, the second sends the next request.
            ssh_send_keepalive(s);
            ssh_send_keepalive(s);
            ++unanswered;
            next_keepalive = now + kKeepaliveInterval;
        }
        int wait_ms = more_to_send ? 0 : steps.empty() ? 1000 : 20;
        auto until_keepalive =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(until_keepalive, 0, wait_ms));
        ssh_event_dopoll(event.get(), wait_ms);
    }
    finish("Connection closed");
}

void ClientCore::finish(const std::string& reason) {
    std::deque<Step> pending;
    {
        std::lock_guard g(m);
        ended = true;
        end_reason = reason.empty() ? "SSH session ended" : reason;
        pending.swap(incoming);
    }
    // Ended first: a reader woken by Closed finds the session's end and its reason.
    for (auto& st : channels) {
        st->release_channel();
        st->deliver({ChannelMessage::Kind::Closed, {}, 0});
    }
    channels.clear();
    channel_count = 0;
    for (auto& step : steps)
        if (step.on_end) step.on_end(end_reason);
    for (auto& step : pending)
        if (step.on_end) step.on_end(end_reason);
    steps.clear();
    // ssh_event_free leaves the wrapper that ssh_event_add_fd allocated for the wake-up
    // descriptor; only removing the descriptor frees it.
    if (event) ssh_event_remove_fd(event.get(), wake_fd.get());
    event.reset();
    if (session) {
        if (ssh_is_connected(session.get())) ssh_disconnect(session.get());
        session.reset();
    }
}

}  // namespace pal::connection
