#include "connection/ssh_client.hpp"

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "connection/channel_state.hpp"
#include "connection/client_core.hpp"

namespace pal::connection {

namespace {

// Owner threads still running when the process exits: libssh and OpenSSL tear down
// their globals after the atexit handlers, so the threads are asked to end first.
struct LiveThreads {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::weak_ptr<ClientCore>> cores;
    std::size_t running = 0;
};
LiveThreads& live_threads() {
    static auto* t = new LiveThreads;  // never destroyed: used until the last thread ends
    return *t;
}

void stop_all_at_exit() {
    auto& live = live_threads();
    std::vector<std::shared_ptr<ClientCore>> cores;
    {
        std::lock_guard g(live.m);
        for (auto& w : live.cores)
            if (auto c = w.lock()) cores.push_back(std::move(c));
    }
    for (auto& c : cores) {
        {
            std::lock_guard g(c->m);
            c->stop_requested = true;
        }
        c->wake();
    }
    cores.clear();
    // A login blocked in the handshake cannot be interrupted; do not wait for it long.
    std::unique_lock g(live.m);
    live.cv.wait_for(g, std::chrono::seconds(2), [&] { return live.running == 0; });
}

void register_thread(const std::shared_ptr<ClientCore>& core) {
    static std::once_flag once;
    std::call_once(once, [] {
        // OpenSSL's own exit handler must be registered first so that it runs after ours.
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                                OPENSSL_INIT_ADD_ALL_DIGESTS,
                            nullptr);
        ssh_init();
        std::atexit(stop_all_at_exit);
    });
    auto& live = live_threads();
    std::lock_guard g(live.m);
    std::erase_if(live.cores, [](const auto& w) { return w.expired(); });
    live.cores.push_back(core);
    ++live.running;
}

void thread_ended() {
    auto& live = live_threads();
    {
        std::lock_guard g(live.m);
        --live.running;
    }
    live.cv.notify_all();
}

}  // namespace

std::shared_ptr<SshClient> SshClient::start(LoginRequest request, LoginProgress& progress) {
    auto core = std::make_shared<ClientCore>();
    register_thread(core);
    std::promise<VoidResult> handshake, auth;
    progress.handshake = handshake.get_future();
    progress.auth = auth.get_future();
    // The thread owns the core's libssh objects; it ends after the last handle is gone.
    std::thread([core, request = std::move(request), handshake = std::move(handshake),
                 auth = std::move(auth)]() mutable {
        core->run(std::move(request), std::move(handshake), std::move(auth));
        // Free this thread's OpenSSL state now: left to the thread's exit, it can run
        // after OpenSSL's own exit handler has freed it once already (a double free).
        OPENSSL_thread_stop();
        thread_ended();
    }).detach();
    return std::make_shared<SshClient>(core);
}

SshClient::~SshClient() { abandon(); }

void SshClient::abandon() {
    {
        std::lock_guard g(core_->m);
        core_->stop_requested = true;
    }
    core_->wake();
}

void SshClient::end_as_lost() {
    {
        std::lock_guard g(core_->m);
        if (core_->ended || core_->stop_requested) return;
        core_->lost_requested = true;
    }
    core_->wake();
}

bool SshClient::is_alive() const {
    std::lock_guard g(core_->m);
    return !core_->ended && !core_->stop_requested && !core_->lost_requested;
}

std::string SshClient::end_reason() const {
    std::lock_guard g(core_->m);
    return core_->ended ? core_->end_reason : std::string();
}

bool SshClient::post(std::function<bool()> step, std::function<void(const std::string&)> on_end) {
    {
        std::lock_guard g(core_->m);
        if (core_->ended) return false;
        core_->incoming.push_back({std::move(step), std::move(on_end)});
    }
    core_->wake();
    return true;
}

void SshClient::wake() const { core_->wake(); }

std::size_t SshClient::channel_count() const { return core_->channel_count; }
std::size_t SshClient::session_limit() const { return core_->session_limit; }

namespace {

// What the user is told of a server's refusal to open a channel, instead of libssh's
// own text (which names its internal channel number and the protocol's reason code).
constexpr std::string_view kRefusedText = "The server refused to open a session";

std::string refusal_text(OpenRefusal why) {
    switch (why) {
        case OpenRefusal::Closing:
            return std::string(kRefusedText) + " (sessions of ours that just closed still count there)";
        case OpenRefusal::SessionLimit:
            return std::string(kRefusedText) + " (its limit of sessions per connection is reached)";
        default:
            return std::string(kRefusedText);
    }
}

}  // namespace

Result<std::shared_ptr<ChannelState>> SshClient::open_session_channel(std::chrono::milliseconds timeout,
                                                                       OpenRefusal* refusal) {
    auto core = core_;
    auto st = std::make_shared<ChannelState>(core->next_channel_id.fetch_add(1));
    // Set on the owner thread before the answer; read only once the answer came.
    auto why = std::make_shared<OpenRefusal>(OpenRefusal::None);
    auto opened = call<std::shared_ptr<ChannelState>>(
        [core, st, why]() -> std::optional<Result<std::shared_ptr<ChannelState>>> {
            if (!st->channel) {
                st->channel = ssh_channel_new(core->session.get());
                if (!st->channel) return fail(core->error_text());
                st->install_callbacks();
            }
            int rc = ssh_channel_open_session(st->channel);
            if (rc == SSH_AGAIN) return std::nullopt;
            if (rc != SSH_OK) {
                std::string why_text = core->error_text();
                // The server's OPEN_FAILURE (libssh: "Channel opening failure", request
                // denied) on a session that stays up, as opposed to a lost connection.
                if (ssh_get_error_code(core->session.get()) == SSH_REQUEST_DENIED &&
                    why_text.starts_with("Channel opening failure") && ssh_is_connected(core->session.get())) {
                    const std::size_t open = core->channels.size();
                    if (open < core->peak_channels) {
                        // Fewer of ours than it took before, none at all included: the
                        // server still counts sessions of ours it is closing.
                        *why = OpenRefusal::Closing;
                    } else if (open == 0) {
                        *why = OpenRefusal::Refused;
                    } else {
                        *why = OpenRefusal::SessionLimit;
                        core->session_limit = open;
                    }
                    why_text = refusal_text(*why);
                }
                st->free_unopened_channel();
                return fail(why_text);
            }
            core->channels.push_back(st);
            core->channel_count = core->channels.size();
            core->peak_channels = std::max(core->peak_channels, core->channels.size());
            // More than a refusal showed: that one came while one of ours was closing.
            if (core->session_limit != 0 && core->channels.size() > core->session_limit)
                core->session_limit = core->channels.size();
            return st;
        },
        timeout);
    if (opened && refusal) *refusal = OpenRefusal::None;
    if (!opened && refusal) {
        // Only an answer tells why; a time-out or a lost session leaves None.
        *refusal = OpenRefusal::None;
        if (opened.error().text().starts_with(kRefusedText)) *refusal = *why;
    }
    if (!opened) {
        // Nobody will hold this channel: if the server confirms it later, close it.
        std::lock_guard g(st->m);
        st->close_requested = true;
    }
    return opened;
}

}  // namespace pal::connection
