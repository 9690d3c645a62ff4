#include "connection/ssh_client.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "config/host_checks.hpp"
#include "connection/channel_state.hpp"
#include "connection/kbd_interactive.hpp"
#include "connection/known_hosts.hpp"
#include "connection/libssh_handles.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"

namespace pal::connection {

namespace {

constexpr const char* kLogTarget = "palisandrix::connection::ssh_client";
constexpr auto kKeepaliveInterval = std::chrono::seconds(10);
constexpr auto kInactivityLimit = std::chrono::seconds(120);
constexpr long kConnectTimeoutSeconds = 10;  // backstop only: the caller keeps the 5 s deadline
constexpr long kAuthTimeoutSeconds = 120;    // authentication is bounded by inactivity only
constexpr std::size_t kWriteChunk = 32 * 1024;
constexpr std::size_t kDrainChunk = 64 * 1024;

// Preferred host-key algorithms: SHA-2 RSA signatures before SHA-1, no DSA.
// libssh moves the types already in the known-hosts file for this host to the front.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// libssh's own cipher list with AES-GCM first when the CPU has AES instructions: as
// strong as chacha20-poly1305 and much cheaper per byte, which bounds bulk transfers.
constexpr const char* kCiphersAesFirst =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";
const char* preferred_ciphers() {
    static const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
    return aes ? kCiphersAesFirst : nullptr;
}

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
void stop_all_at_exit();

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

LoginRequest::~LoginRequest() {
    if (password) wipe(*password);
}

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
    void pump(ChannelState& st);
    void drain(ChannelState& st);
    void widen_window(ChannelState& st);
    void flush_outbox(ChannelState& st);
    void release_channel(ChannelState& st);
    void finish(const std::string& reason);
    std::string error_text() const { return session ? ssh_get_error(session.get()) : "SSH session ended"; }
};

// ---- channel callbacks (owner thread, inside libssh) ----

namespace {

void deliver_or_hold(ChannelState& st, ChannelMessage msg) {
    if (st.stalled)
        st.held_events.push_back(std::move(msg));
    else
        st.deliver(std::move(msg));
}

void set_stalled(ChannelState& st, bool stalled, std::size_t buffered) {
    st.stalled = stalled;
    st.libssh_buffered = buffered;
    std::lock_guard g(st.m);
    st.stalled_flag = stalled;
}

void release_held(ChannelState& st) {
    auto held = std::move(st.held_events);
    st.held_events.clear();
    for (auto& msg : held) st.deliver(std::move(msg));
}

// How much of the `len` bytes libssh holds on_data takes. A bulk channel takes all
// while its inbox has room. A stream channel takes only what leaves libssh's window
// plus its unread bytes at or above the mark where libssh reopens the window: the
// window then opens again only when drain() takes the rest, which it does once the
// reader is nearly through. Otherwise every packet taken would reopen the window and
// up to two windows of output would wait ahead of a keystroke's echo. While the
// reader is busy, small amounts are left to gather so they travel as one message.
std::size_t take_amount(const ChannelState& st, std::size_t len) {  // st.m held
    std::size_t room = st.inbox_bytes < st.inbox_limit() ? st.inbox_limit() - st.inbox_bytes : 0;
    if (st.wide_window) return room > 0 ? len : 0;
    if (len < ChannelState::kGatherBytes && !st.wants_refill()) return 0;
    std::size_t keep = ChannelState::kReopenMark > st.window_left ? ChannelState::kReopenMark - st.window_left : 0;
    return std::min({len, room, len > keep ? len - keep : 0});
}

// Follows libssh's receive window after it handled data or a read.
void track_window(ChannelState& st, std::size_t unread) {
    if (st.window_left + unread < ChannelState::kReopenMark) st.window_left = ChannelState::kFullWindow;
}

int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
    auto& st = *static_cast<ChannelState*>(userdata);
    if (is_stderr) return static_cast<int>(len);  // standard error is never collected
    std::size_t arrived = len - std::min<std::size_t>(len, st.libssh_buffered);
    st.window_left -= std::min(st.window_left, arrived);
    std::size_t take;
    {
        // Decided and marked under one lock: a reader that catches up meanwhile sees
        // the mark and wakes the owner.
        std::lock_guard g(st.m);
        take = st.take_all ? len : take_amount(st, len);
        st.stalled_flag = take < len;
    }
    if (take > 0) {
        auto* p = static_cast<const std::uint8_t*>(data);
        st.deliver({ChannelMessage::Kind::Data, std::vector<std::uint8_t>(p, p + take), 0});
        st.taken_since_widened += take;
    }
    std::size_t rest = len - take;
    track_window(st, rest);
    if (rest > 0) {
        // Leave the bytes in libssh: while they are there it sends no window
        // adjustment, so the server stops once the window is used up. drain() resumes.
        set_stalled(st, true, rest);
    } else if (st.stalled) {
        set_stalled(st, false, 0);
        release_held(st);
    }
    return static_cast<int>(take);
}

void on_eof(ssh_session, ssh_channel, void* userdata) {
    deliver_or_hold(*static_cast<ChannelState*>(userdata), {ChannelMessage::Kind::Eof, {}, 0});
}

void on_close(ssh_session, ssh_channel, void* userdata) {
    deliver_or_hold(*static_cast<ChannelState*>(userdata), {ChannelMessage::Kind::Closed, {}, 0});
}

void on_exit_status(ssh_session, ssh_channel, int status, void* userdata) {
    deliver_or_hold(*static_cast<ChannelState*>(userdata), {ChannelMessage::Kind::ExitStatus, {}, status});
}

int on_wake(socket_t fd, int, void*) {
    std::uint64_t n;
    while (::read(fd, &n, sizeof n) > 0) {
    }
    return 0;
}

}  // namespace

// ---- login (owner thread, blocking mode) ----

VoidResult ClientCore::connect_and_verify(const LoginRequest& r) {
    // libssh would answer "Invalid argument in ssh_options_set" for port 0, and cut a
    // name at a NUL and connect elsewhere.
    if (r.port == 0) return fail("Invalid port: 0");
    if (auto names = config::check_names(r.hostname, r.username); !names) return fail(names.error());
    session.reset(ssh_new());
    if (!session) return fail("Could not create an SSH session");
    ssh_session s = session.get();
    bool no = false;
    unsigned int port = r.port;
    long timeout = kConnectTimeoutSeconds;
    // The user's ssh configuration must not change how we connect.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOST, r.hostname.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_USER, r.username.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, r.known_hosts_file.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) < 0)
        return fail(error_text());
    if (const char* ciphers = preferred_ciphers()) {
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    }
    if (ssh_connect(s) != SSH_OK) return fail(error_text());
    return verify_host_key(s, r.known_hosts_file, r.hostname, r.port);
}

namespace {

// Without an auth function libssh hands a protected PEM key to OpenSSL with no
// passphrase callback, and OpenSSL's default one reads the passphrase from the
// terminal or standard input: the connect would wait there, or take the driver's
// request lines as the passphrase. Ours declines, and notes that it was asked.
int decline_passphrase(const char*, char*, size_t, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return SSH_ERROR;
}

Result<KeyPtr> load_private_key(const std::string& path) {
    ssh_key raw = nullptr;
    bool asked = false;
    int rc = ssh_pki_import_privkey_file(path.c_str(), nullptr, decline_passphrase, &asked, &raw);
    if (rc == SSH_OK) return KeyPtr(raw);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return fail("Failed to load private key " + path + ": No such file or directory");
    if (rc == SSH_EOF) return fail("Failed to load private key " + path + ": the file cannot be read");
    if (asked) return fail("Failed to load private key " + path + ": it is protected by a passphrase");
    return fail("Failed to load private key " + path +
                ": not a valid private key, or it is protected by a passphrase");
}

constexpr int kMaxKbdRounds = 8;  // rounds of one keyboard-interactive login

VoidResult auth_result(int rc, const std::string& error_text) {
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            return {};
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL:
            return fail("Authentication failed");
        default:
            return fail(error_text);
    }
}

bool takes_password_by_kbdint_only(int methods) {
    return !(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE);
}

std::string method_names(int methods) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string out;
    for (auto [bit, name] : kNames)
        if (methods & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out.empty() ? "none named" : out;
}

std::vector<KbdPrompt> kbdint_prompts(ssh_session s) {
    std::vector<KbdPrompt> prompts;
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        prompts.push_back({text ? text : "", echo != 0});
    }
    return prompts;
}

}  // namespace

VoidResult ClientCore::log_in_with_password(const std::string& password) {
    ssh_session s = session.get();
    // The methods first, as OpenSSH's client asks: a password request to a server that
    // takes passwords only by keyboard-interactive reaches no check, and its log shows
    // a failed password login.
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) return auth_result(rc, error_text());
    if (!takes_password_by_kbdint_only(ssh_userauth_list(s, nullptr))) {
        rc = ssh_userauth_password(s, nullptr, password.c_str());
        // A wrong password leaves the method offered; only a refused method is taken
        // as the sign to try keyboard-interactive, so a password is never tried twice.
        if (rc != SSH_AUTH_DENIED || !takes_password_by_kbdint_only(ssh_userauth_list(s, nullptr)))
            return auth_result(rc, error_text());
    }
    log::info(kLogTarget, "The server takes passwords by keyboard-interactive only; answering its prompt");
    return keyboard_interactive(password);
}

VoidResult ClientCore::keyboard_interactive(const std::string& password) {
    ssh_session s = session.get();
    bool answered = false;
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
        if (round == kMaxKbdRounds) return fail("Authentication failed: the server's keyboard-interactive login does not end");
        // Rounds without prompts (instructions only, or PAM's closing round) get an
        // empty answer.
        auto prompts = kbdint_prompts(s);
        if (!prompts.empty()) {
            if (auto refused = refuse_challenge(prompts, answered)) return fail(*refused);
            if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) < 0) return fail(error_text());
            answered = true;
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    if (rc != SSH_AUTH_PARTIAL || !answered) return auth_result(rc, error_text());
    // The password was taken and the server wants a further step: name it.
    int methods = ssh_userauth_list(s, nullptr);
    if ((methods & SSH_AUTH_METHOD_INTERACTIVE) && ssh_userauth_kbdint(s, nullptr, nullptr) == SSH_AUTH_INFO) {
        auto prompts = kbdint_prompts(s);
        if (!prompts.empty()) return fail(*refuse_challenge(prompts, true));
    }
    return fail("Authentication failed: after the password the server asks for a further login method (" +
                method_names(methods) + ")");
}

VoidResult ClientCore::authenticate(LoginRequest& r) {
    ssh_session s = session.get();
    long timeout = kAuthTimeoutSeconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    if (r.key_path) {
        auto key = load_private_key(*r.key_path);
        if (!key) return fail(key.error());
        return auth_result(ssh_userauth_publickey(s, nullptr, key->get()), error_text());
    }
    if (r.password) {
        auto done = log_in_with_password(*r.password);
        wipe(*r.password);
        return done;
    }
    return fail("No credentials provided");
}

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

    for (;;) {
        {
            std::lock_guard g(m);
            if (stop_requested) break;
            while (!incoming.empty()) {
                steps.push_back(std::move(incoming.front()));
                incoming.pop_front();
            }
        }
        for (std::size_t i = 0; i < steps.size();) {
            if (steps[i].run())
                steps.erase(steps.begin() + static_cast<std::ptrdiff_t>(i));
            else
                ++i;
        }
        for (auto& st : channels) pump(*st);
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
        }
        if (now - last_rx > kInactivityLimit) {
            finish("Connection timed out: no answer from the server");
            return;
        }
        if (now >= next_keepalive) {
            // A keepalive wants a reply; the first call collects the previous reply
            // if one is outstanding, the second sends the next request.
            ssh_send_keepalive(s);
            ssh_send_keepalive(s);
            next_keepalive = now + kKeepaliveInterval;
        }
        int wait_ms = steps.empty() ? 1000 : 20;
        auto until_keepalive =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_keepalive - now).count();
        wait_ms = static_cast<int>(std::clamp<long long>(until_keepalive, 0, wait_ms));
        ssh_event_dopoll(event.get(), wait_ms);
    }
    finish("Connection closed");
}

void ClientCore::pump(ChannelState& st) {
    if (!st.channel) return;
    if (st.stalled) drain(st);
    widen_window(st);
    flush_outbox(st);
    bool eof, close;
    {
        std::lock_guard g(st.m);
        eof = st.eof_requested && st.outbox.empty();
        close = st.close_requested;
    }
    if (eof && !st.eof_sent) {
        ssh_channel_send_eof(st.channel);
        st.eof_sent = true;
    }
    if (close) {
        release_channel(st);
        st.deliver({ChannelMessage::Kind::Closed, {}, 0});
    }
}

void ClientCore::drain(ChannelState& st) {
    {
        std::lock_guard g(st.m);
        if (!st.wants_refill()) return;
    }
    // Take all that libssh holds at once, even past the inbox limit: each read lets
    // libssh reopen the window to its full size, so reading part of the buffer and
    // stopping again would let the buffer grow by a window on every round. This way
    // the inbox stays under its limit plus one window, and libssh holds at most one.
    while (st.libssh_buffered > 0) {
        std::vector<std::uint8_t> buf(std::min(st.libssh_buffered, kDrainChunk));
        int n = ssh_channel_read_nonblocking(st.channel, buf.data(), static_cast<uint32_t>(buf.size()), 0);
        if (n <= 0) {
            st.libssh_buffered = 0;
            break;
        }
        buf.resize(static_cast<std::size_t>(n));
        st.libssh_buffered -= std::min(st.libssh_buffered, buf.size());
        if (st.window_left < ChannelState::kReopenMark) st.window_left = ChannelState::kFullWindow;
        st.taken_since_widened += buf.size();
        st.deliver({ChannelMessage::Kind::Data, std::move(buf), 0});
    }
    if (st.libssh_buffered == 0) {
        set_stalled(st, false, 0);
        release_held(st);
    }
}

void ClientCore::widen_window(ChannelState& st) {
    // libssh 0.10 has no call that sets the window; a read asking for more than the
    // window holds grows it to that size. Widened again once half of it is used, so
    // libssh's own refill (below about 0.6 MB) never comes into play.
    if (!st.wide_window || st.stalled || st.taken_since_widened < ChannelState::kWideWindow / 2) return;
    if (!ssh_channel_is_open(st.channel) || ssh_channel_is_eof(st.channel)) return;
    st.taken_since_widened = 0;
    // The read would copy what libssh holds into `none`: on_data takes everything
    // meanwhile, so nothing is held (at most one window more lands in the inbox).
    st.take_all = true;
    std::uint8_t none = 0;
    (void)ssh_channel_read_timeout(st.channel, &none, ChannelState::kWideWindow, 0, 0);
    st.take_all = false;
}

void ClientCore::flush_outbox(ChannelState& st) {
    bool sent_any = false;
    for (;;) {
        std::unique_lock g(st.m);
        if (st.outbox.empty()) break;
        auto& front = st.outbox.front();
        std::size_t window = ssh_channel_window_size(st.channel);
        if (window == 0) break;  // wait for the server's window adjustment
        std::size_t n = std::min({front.size() - st.outbox_offset, window, kWriteChunk});
        const std::uint8_t* p = front.data() + st.outbox_offset;
        g.unlock();  // libssh may run callbacks that take st.m
        int rc = ssh_channel_write(st.channel, p, static_cast<uint32_t>(n));
        g.lock();
        if (rc < 0) {
            // The channel is closed by the server: what is queued goes nowhere.
            st.outbox.clear();
            st.outbox_offset = 0;
            st.outbox_bytes = 0;
            sent_any = true;
            break;
        }
        if (rc == 0) break;
        st.outbox_offset += static_cast<std::size_t>(rc);
        st.outbox_bytes -= static_cast<std::size_t>(rc);
        sent_any = true;
        if (st.outbox_offset >= front.size()) {
            if (st.keep_spare && st.spare.size() < ChannelState::kSpareBuffers &&
                front.capacity() >= ChannelState::kSpareMinCapacity) {
                front.clear();
                st.spare.push_back(std::move(front));
            }
            st.outbox.pop_front();
            st.outbox_offset = 0;
        }
    }
    if (sent_any) st.cv.notify_all();
}

void ClientCore::release_channel(ChannelState& st) {
    if (!st.channel) return;
    ssh_remove_channel_callbacks(st.channel, &st.callbacks);
    // Also after the server's close: it keeps the session (and its place under
    // MaxSessions) until our close arrives. libssh sends it only once.
    ssh_channel_close(st.channel);
    ssh_channel_free(st.channel);
    st.channel = nullptr;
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
        release_channel(*st);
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

// ---- the handle ----

namespace {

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

bool SshClient::is_alive() const {
    std::lock_guard g(core_->m);
    return !core_->ended && !core_->stop_requested;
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
                ssh_callbacks_init(&st->callbacks);
                st->callbacks.userdata = st.get();
                st->callbacks.channel_data_function = on_data;
                st->callbacks.channel_eof_function = on_eof;
                st->callbacks.channel_close_function = on_close;
                st->callbacks.channel_exit_status_function = on_exit_status;
                ssh_set_channel_callbacks(st->channel, &st->callbacks);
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
                    if (open == 0) {
                        *why = OpenRefusal::Refused;
                    } else if (open < core->peak_channels) {
                        *why = OpenRefusal::Closing;
                    } else {
                        *why = OpenRefusal::SessionLimit;
                        core->session_limit = open;
                    }
                }
                // Never opened: a close would name a channel the server does not have,
                // and OpenSSH ends the whole connection for that.
                ssh_remove_channel_callbacks(st->channel, &st->callbacks);
                ssh_channel_free(st->channel);
                st->channel = nullptr;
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
        if (opened.error().text().starts_with("Channel opening failure")) *refusal = *why;
    }
    if (!opened) {
        // Nobody will hold this channel: if the server confirms it later, close it.
        std::lock_guard g(st->m);
        st->close_requested = true;
    }
    return opened;
}


}  // namespace pal::connection
