/*
 * Carries channel operations from any thread to the connection's owner thread, in two ways.
 * Requests become steps that the owner repeats while the caller blocks; outgoing bytes, end of
 * file and close are only recorded in the shared state under its mutex, followed by a wake of the
 * owner. Incoming messages are taken from the inbox under the same mutex, and a reader that makes
 * enough room wakes an owner that had stalled. Readers and waiting writers share one condition
 * variable, so each waits on its own predicate.
 */
#include "connection/ssh_channel.hpp"

#include <cstring>

#include "connection/channel_state.hpp"
#include "connection/ssh_client.hpp"

namespace pal::connection {

namespace {

using Kind = ChannelMessage::Kind;

// Runs a channel request on the owner thread until libssh stops answering SSH_AGAIN.
template <class Fn>
VoidResult channel_request(SshClient& client, const std::shared_ptr<ChannelState>& st, Fn fn,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
    // The step holds its own reference to the state and a copy of fn, because after a time-out the
    // owner still runs it although this call has returned.
    auto r = client.call<bool>([st, fn]() -> std::optional<Result<bool>> {
        // Tested on every run, so a step still waiting for its answer fails instead of handing
        // libssh a null channel.
        if (!st->channel) return fail("Channel is closed");
        int rc = fn(st->channel);
        if (rc == SSH_AGAIN) return std::nullopt;
        if (rc != SSH_OK) return fail(ssh_get_error(ssh_channel_get_session(st->channel)));
        return true;
    }, timeout);
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

SshChannel::SshChannel(std::shared_ptr<SshClient> client, std::shared_ptr<ChannelState> state)
    : client_(std::move(client)), state_(std::move(state)) {}

// Does not wait for the channel to go: close() sets a flag, and the owner acts on it later.
SshChannel::~SshChannel() { close(); }

std::uint32_t SshChannel::id() const { return state_->id; }

VoidResult SshChannel::request_pty(std::string_view term, std::uint32_t cols, std::uint32_t rows) {
    std::string t(term);
    return channel_request(*client_, state_, [t, cols, rows](ssh_channel ch) {
        return ssh_channel_request_pty_size(ch, t.c_str(), static_cast<int>(cols), static_cast<int>(rows));
    });
}

VoidResult SshChannel::request_shell() {
    return channel_request(*client_, state_, [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

VoidResult SshChannel::request_exec(std::string_view command, std::chrono::milliseconds timeout) {
    // The owner may still run the step after this call timed out, so the step keeps its own copy;
    // c_str() also needs the terminating zero that a string_view does not promise.
    std::string c(command);
    return channel_request(
        *client_, state_, [c](ssh_channel ch) { return ssh_channel_request_exec(ch, c.c_str()); }, timeout);
}

VoidResult SshChannel::request_subsystem(std::string_view name) {
    // The inner lambda can hold a plain pointer to the state because the step channel_request()
    // wraps around it holds the shared_ptr.
    std::string n(name);
    // Runs on the owner thread, which alone touches the window fields.
    return channel_request(*client_, state_, [n, st = state_.get()](ssh_channel ch) {
        int rc = ssh_channel_request_subsystem(ch, n.c_str());
        if (rc == SSH_OK) st->use_wide_window();  // a subsystem carries bulk data (SFTP)
        return rc;
    });
}

VoidResult SshChannel::change_window(std::uint32_t cols, std::uint32_t rows) {
    // No reply is wanted; one call hands the request to the connection.
    return channel_request(*client_, state_, [cols, rows](ssh_channel ch) {
        int rc = ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows));
        // SSH_AGAIN would make channel_request() repeat the step in the next round, so it counts
        // as done here; real errors still fail.
        return rc == SSH_AGAIN ? SSH_OK : rc;
    });
}

VoidResult SshChannel::write_nowait(std::span<const std::uint8_t> bytes) {
    return write_nowait(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

VoidResult SshChannel::write_nowait(std::vector<std::uint8_t>&& bytes) {
    auto r = write_tracked(std::move(bytes), false);
    if (!r) return fail(r.error());
    return {};
}

VoidResult SshChannel::write(std::span<const std::uint8_t> bytes) {
    return write(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

VoidResult SshChannel::write(std::vector<std::uint8_t>&& bytes) {
    auto r = write_tracked(std::move(bytes), true);
    if (!r) return fail(r.error());
    return {};
}

Result<std::uint64_t> SshChannel::write_tracked(std::vector<std::uint8_t>&& bytes, bool may_wait) {
    if (!client_->is_alive()) return fail(client_->end_reason());
    std::uint64_t end;
    {
        std::unique_lock g(state_->m);
        if (may_wait) {
            // Writers that wait go in the order they came: a request waiting here is
            // not overtaken by the ones queued after it.
            const std::uint64_t ticket = state_->next_ticket++;
            // With serving at 5, ticket 5 goes once the outbox is within the limit, while ticket 6
            // stays even if there is room. The limit is tested without the new bytes, so one large
            // buffer may exceed it. abandon() and end_as_lost() change what is_alive() reads under
            // the core's mutex, hence the bounded wait and the new test. That mutex is taken here
            // while the state's is held; code needing both must keep this order.
            while ((state_->serving != ticket || state_->outbox_bytes > ChannelState::kOutboxLimit) &&
                   !state_->closed && client_->is_alive())
                state_->cv.wait_for(g, std::chrono::milliseconds(200));
            // The next waiter, if any, may go (the reader shares the condition: no
            // wake-up for it on every write).
            if (++state_->serving != state_->next_ticket) state_->cv.notify_all();
            // Comes after the turn was passed on, so this writer's failure does not hold up those
            // behind it.
            if (!client_->is_alive()) return fail(client_->end_reason());
        }
        // Bytes for a channel the server has closed go nowhere while the connection lives.
        if (bytes.empty() || state_->closed || state_->close_requested) return state_->queued_total;
        // The size is read before the move below empties the buffer. queued_total only grows: at
        // 1000, a 200-byte buffer returns 1200, and bytes_sent() of 1200 or more covers it.
        state_->queued_total += bytes.size();
        end = state_->queued_total;
        state_->outbox_bytes += bytes.size();
        state_->outbox.push_back(std::move(bytes));
    }
    client_->wake();
    return end;
}

std::uint64_t SshChannel::bytes_sent() const { return state_->sent_total.load(std::memory_order_acquire); }

std::vector<std::uint8_t> SshChannel::take_spare_buffer() {
    std::lock_guard g(state_->m);
    if (state_->spare.empty()) return {};
    auto b = std::move(state_->spare.back());
    state_->spare.pop_back();
    return b;
}

VoidResult SshChannel::send_eof() {
    if (!client_->is_alive()) return fail(client_->end_reason());
    {
        std::lock_guard g(state_->m);
        state_->eof_requested = true;
    }
    client_->wake();
    return {};
}

std::optional<ChannelMessage> SshChannel::next_message(std::chrono::milliseconds timeout) {
    std::unique_lock g(state_->m);
    auto ready = [&] { return !state_->inbox.empty() || state_->closed; };
    if (timeout.count() == 0)
        state_->cv.wait(g, ready);
    else if (!state_->cv.wait_for(g, timeout, ready))
        return std::nullopt;
    // try_next_message() takes the mutex itself, so it must be released first.
    g.unlock();
    return try_next_message();
}

std::optional<ChannelMessage> SshChannel::try_next_message(std::size_t join_up_to) {
    bool wake_owner = false;
    ChannelMessage msg;
    {
        std::lock_guard g(state_->m);
        if (state_->inbox.empty()) {
            // Closed is made up here once the inbox is drained, never ahead of messages still
            // queued; as nothing is removed, later calls get it again.
            if (!state_->closed) return std::nullopt;
            msg.kind = Kind::Closed;
            return msg;
        }
        msg = std::move(state_->inbox.front());
        state_->inbox.pop_front();
        if (msg.kind == Kind::Data) {
            state_->inbox_bytes -= msg.data.size();
            auto& in = state_->inbox;
            // With join_up_to at 100 and messages of 60, 30 and 20 bytes, the first two become one
            // of 90 and the third stays. Any other kind of message ends the joining, which keeps
            // the order.
            while (!in.empty() && in.front().kind == Kind::Data &&
                   msg.data.size() + in.front().data.size() <= join_up_to) {
                msg.data.insert(msg.data.end(), in.front().data.begin(), in.front().data.end());
                state_->inbox_bytes -= in.front().data.size();
                in.pop_front();
            }
        }
        wake_owner = state_->stalled_flag && state_->wants_refill();
    }
    if (wake_owner) client_->wake();
    return msg;
}

// pending_read_ has no lock, so only one thread at a time may read. An empty buf also yields 0,
// the answer for an ended channel, so pass a non-empty one.
std::optional<std::size_t> SshChannel::read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pending_read_.empty()) {
        std::chrono::milliseconds left{0};
        if (timeout.count() != 0) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Zero must not reach next_message(), which takes it as no limit: 0.4 ms left is cut
            // to 0 and counts as time-out.
            if (left.count() <= 0) return std::nullopt;
        }
        auto msg = next_message(left);
        if (!msg) return std::nullopt;
        if (msg->kind == Kind::Closed) return 0;
        if (msg->kind == Kind::Data) pending_read_ = std::move(msg->data);
    }
    // Of a 100-byte message and a 64-byte buffer, 36 bytes stay for the next call, which then
    // leaves the inbox alone.
    std::size_t n = std::min(buf.size(), pending_read_.size());
    std::memcpy(buf.data(), pending_read_.data(), n);
    pending_read_.erase(pending_read_.begin(), pending_read_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void SshChannel::set_reader_backlog(std::size_t bytes) {
    bool wake_owner;
    {
        std::lock_guard g(state_->m);
        bool wanted = state_->wants_refill();
        state_->reader_backlog = bytes;
        // Only the change from unwanted to wanted wakes the owner, not every report of a shrinking
        // backlog.
        wake_owner = state_->stalled_flag && !wanted && state_->wants_refill();
    }
    if (wake_owner) client_->wake();
}

void SshChannel::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock g(state_->m);
    // A zero timeout returns at once here, unlike in next_message(). The flag keeps a poke() that
    // came before the wait from being lost.
    state_->cv.wait_for(g, timeout, [&] { return !state_->inbox.empty() || state_->closed || state_->poked; });
    state_->poked = false;
}

void SshChannel::poke() const {
    {
        std::lock_guard g(state_->m);
        state_->poked = true;
    }
    // One notification could go to a writer waiting for its turn instead of the thread in wait().
    state_->cv.notify_all();
}

void SshChannel::close() {
    {
        std::lock_guard g(state_->m);
        // A repeated call, such as the destructor's after an explicit close, does nothing.
        if (state_->close_requested) return;
        state_->close_requested = true;
    }
    client_->wake();
}

bool SshChannel::is_closed() const {
    std::lock_guard g(state_->m);
    return state_->closed;
}

bool SshChannel::close_requested() const {
    std::lock_guard g(state_->m);
    return state_->close_requested;
}

void SshChannel::end_connection_as_lost() { client_->end_as_lost(); }

}  // namespace pal::connection
