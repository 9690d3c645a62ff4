#pragma once
// What one channel shares between its handle (any thread) and the connection's
// owner thread. The libssh channel itself is touched only by the owner thread.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "connection/ssh_channel.hpp"

namespace pal::connection {

struct ChannelState {
    // Past this many unread bytes the owner stops taking data from libssh, which
    // stops the window adjustments, so the server holds back.
    static constexpr std::size_t kInboxLimit = 256 * 1024;
    // A stream channel (shell, command) instead keeps the window from being reopened
    // while its reader is behind (see take_amount in channel_flow.cpp), which bounds what it
    // holds to about two libssh windows; this limit is only the last guard.
    static constexpr std::size_t kStreamInboxLimit = 4u << 20;
    // A stream channel takes what libssh holds (and so reopens the window) only once
    // the inbox and the bytes its reader still has on their way are below this: enough
    // for the reader to go on with while the server's next bytes arrive (a shell's
    // output through the server's terminal comes at a few tens of MB/s, and the page
    // takes it a megabyte at a time).
    static constexpr std::size_t kStreamRefillMark = 1024 * 1024;
    // What a stream channel lets gather in libssh before taking it while its reader is busy.
    static constexpr std::size_t kGatherBytes = 32 * 1024;
    // libssh 0.10's receive window, as it keeps it: opened at kOpenWindow, reopened to
    // kFullWindow (window adjustment) whenever the window plus what it holds unread
    // falls below kReopenMark, on arrival of data or on a read.
    static constexpr std::size_t kOpenWindow = 64000;
    static constexpr std::size_t kFullWindow = 1280000;
    static constexpr std::size_t kReopenMark = kFullWindow / 2;
    // Past this many unsent bytes write() waits (write_nowait does not); writers that
    // wait go on in the order they came.
    static constexpr std::size_t kOutboxLimit = 1024 * 1024;
    // What one round of the owner's loop hands libssh from one channel: every channel
    // of the connection gets its turn, so a small request is not held behind a bulk
    // channel's whole outbox.
    static constexpr std::size_t kRoundBytes = 256 * 1024;
    // The receive window of a bulk channel. libssh keeps about 1.25 MB open, which
    // caps a download over a long link at that much per round trip.
    static constexpr std::uint32_t kWideWindow = 4u << 20;
    // Sent buffers a bulk channel keeps for reuse (see SshChannel::take_spare_buffer),
    // and the least memory one must hold to be worth keeping.
    static constexpr std::size_t kSpareBuffers = 8;
    static constexpr std::size_t kSpareMinCapacity = 64 * 1024;

    explicit ChannelState(std::uint32_t id) : id(id) {}

    const std::uint32_t id;

    // Shared with handles; guarded by m.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::deque<ChannelMessage> inbox;
    std::size_t inbox_bytes = 0;
    bool closed = false;        // Closed is queued or delivered; nothing more arrives
    mutable bool poked = false;
    std::deque<std::vector<std::uint8_t>> outbox;
    std::size_t outbox_offset = 0;  // bytes of outbox.front() already sent
    std::size_t outbox_bytes = 0;
    std::uint64_t queued_total = 0;  // bytes ever queued: where the next write ends in the stream
    std::uint64_t next_ticket = 0;   // write() waiters, first come first served
    std::uint64_t serving = 0;
    std::vector<std::vector<std::uint8_t>> spare;  // sent buffers kept for reuse (bulk channels)
    bool keep_spare = false;  // set once, with wide_window
    std::size_t reader_backlog = 0;  // bytes the reader took and still has on their way
    bool eof_requested = false;
    bool close_requested = false;
    bool stalled_flag = false;  // mirror of `stalled` for handles: wake the owner after reading
    std::atomic<std::uint64_t> sent_total{0};  // bytes handed to libssh (read without m)

    // Owner thread only.
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    bool stalled = false;             // libssh holds data we have not taken
    std::size_t libssh_buffered = 0;  // how much
    std::size_t window_left = kOpenWindow;  // what the server may still send (our reckoning)
    std::vector<ChannelMessage> held_events;  // end of file etc. that arrived while stalled
    bool eof_sent = false;
    std::atomic<bool> wide_window{false};  // a bulk channel (SFTP): keep kWideWindow open
    std::size_t taken_since_widened = 0;  // bytes taken from libssh since the window was last widened
    bool take_all = false;                // on_data takes everything, inbox full or not

    // Flow control, owner thread only (channel_flow.cpp).
    // Routes libssh's events for `channel` (just made, not yet open) into this state.
    void install_callbacks();
    // A bulk channel (SFTP): its window is widened at once and kept wide.
    void use_wide_window();
    // One round of the owner's loop: takes what libssh holds once the reader caught up,
    // keeps a bulk window wide, sends up to kRoundBytes of the outbox, then end of file
    // and close if asked. True when more could be sent now (the next round should not
    // wait for the socket).
    bool pump();
    // Closes and frees the libssh channel (nothing once it is gone).
    void release_channel();
    // Frees a channel the server never opened, without a close.
    void free_unopened_channel();

    // Queues a message for the handle (m must not be held).
    void deliver(ChannelMessage msg) {
        {
            std::lock_guard g(m);
            if (closed) return;
            if (msg.kind == ChannelMessage::Kind::Data) inbox_bytes += msg.data.size();
            if (msg.kind == ChannelMessage::Kind::Closed) closed = true;
            inbox.push_back(std::move(msg));
        }
        cv.notify_all();
    }
    bool inbox_has_room() const {
        std::lock_guard g(m);
        return inbox_bytes < inbox_limit();
    }
    std::size_t inbox_limit() const { return wide_window ? kInboxLimit : kStreamInboxLimit; }
    // True when the owner should take what libssh holds (m held).
    bool wants_refill() const {
        return wide_window ? inbox_bytes < kInboxLimit : inbox_bytes + reader_backlog < kStreamRefillMark;
    }
};

}  // namespace pal::connection
