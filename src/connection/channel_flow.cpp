// Flow control of one channel on the owner thread: the libssh callbacks that fill the
// inbox, holding data back in libssh while the reader is behind (which closes the
// server's window), widening a bulk channel's window, and sending the outbox as the
// server's window allows.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "connection/channel_state.hpp"

namespace pal::connection {

namespace {

constexpr std::size_t kWriteChunk = 32 * 1024;
constexpr std::size_t kDrainChunk = 64 * 1024;

// ---- channel callbacks (owner thread, inside libssh) ----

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

// ---- each round of the owner's loop ----

void drain(ChannelState& st) {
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

void widen_window(ChannelState& st) {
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

// Sends up to kRoundBytes; true when more is waiting and the server's window is open.
bool flush_outbox(ChannelState& st) {
    bool sent_any = false;
    bool more = false;
    std::size_t round = 0;
    for (;;) {
        std::unique_lock g(st.m);
        if (st.outbox.empty()) break;
        if (round >= ChannelState::kRoundBytes) {
            more = true;
            break;
        }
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
        st.sent_total.fetch_add(static_cast<std::uint64_t>(rc), std::memory_order_release);
        round += static_cast<std::size_t>(rc);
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
    return more;
}

}  // namespace

void ChannelState::install_callbacks() {
    ssh_callbacks_init(&callbacks);
    callbacks.userdata = this;
    callbacks.channel_data_function = on_data;
    callbacks.channel_eof_function = on_eof;
    callbacks.channel_close_function = on_close;
    callbacks.channel_exit_status_function = on_exit_status;
    ssh_set_channel_callbacks(channel, &callbacks);
}

void ChannelState::use_wide_window() {
    wide_window = true;
    taken_since_widened = kWideWindow;
    std::lock_guard g(m);
    keep_spare = true;
}

bool ChannelState::pump() {
    if (!channel) return false;
    if (stalled) drain(*this);
    widen_window(*this);
    const bool more = flush_outbox(*this);
    bool eof, close;
    {
        std::lock_guard g(m);
        eof = eof_requested && outbox.empty();
        close = close_requested;
    }
    if (eof && !eof_sent) {
        ssh_channel_send_eof(channel);
        eof_sent = true;
    }
    if (close) {
        release_channel();
        deliver({ChannelMessage::Kind::Closed, {}, 0});
        return false;
    }
    return more;
}

void ChannelState::release_channel() {
    if (!channel) return;
    ssh_remove_channel_callbacks(channel, &callbacks);
    // Also after the server's close: it keeps the session (and its place under
    // MaxSessions) until our close arrives. libssh sends it only once.
    ssh_channel_close(channel);
    ssh_channel_free(channel);
    channel = nullptr;
}

void ChannelState::free_unopened_channel() {
    // A close would name a channel the server does not have, and OpenSSH ends the
    // whole connection for that.
    ssh_remove_channel_callbacks(channel, &callbacks);
    ssh_channel_free(channel);
    channel = nullptr;
}

}  // namespace pal::connection
