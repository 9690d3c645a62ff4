#pragma once
// One SSH channel (shell, exec, subsystem) as seen by any thread. Every operation
// is posted to the connection's owner thread, which alone calls libssh; incoming
// data, end of file, exit status and close arrive as messages in the channel's
// inbox. The inbox is bounded: while it is full the owner stops taking data from
// libssh, so the channel's window closes and the server stops sending.
// Dropping the last handle closes the channel.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace pal::connection {

class SshClient;
struct ChannelState;

struct ChannelMessage {
    enum class Kind {
        Data,        // bytes of standard output
        ExitStatus,  // exit_status holds the remote command's status
        Eof,         // the server will send no more data
        Closed,      // the channel is gone; nothing follows (repeats on every later call)
    };
    Kind kind = Kind::Data;
    std::vector<std::uint8_t> data;
    int exit_status = 0;
};

class SshChannel {
public:
    SshChannel(std::shared_ptr<SshClient> client, std::shared_ptr<ChannelState> state);
    ~SshChannel();  // closes the channel on the owner thread
    SshChannel(const SshChannel&) = delete;
    SshChannel& operator=(const SshChannel&) = delete;

    // Our local id of the channel (unsigned 32-bit).
    std::uint32_t id() const;

    // Requests, each waiting for the server's answer where one is wanted.
    VoidResult request_pty(std::string_view term, std::uint32_t cols, std::uint32_t rows);
    VoidResult request_shell();
    VoidResult request_exec(std::string_view command, std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
    VoidResult request_subsystem(std::string_view name);
    // Window change; no answer wanted.
    VoidResult change_window(std::uint32_t cols, std::uint32_t rows);

    // Queues bytes for the channel and returns at once (the owner sends them as
    // the remote window allows). Fails when the connection is gone.
    VoidResult write_nowait(std::span<const std::uint8_t> bytes);
    // Like write_nowait, but first waits while a lot is still unsent (byte streams).
    VoidResult write(std::span<const std::uint8_t> bytes);
    // The same, taking the buffer over instead of copying it.
    VoidResult write_nowait(std::vector<std::uint8_t>&& bytes);
    VoidResult write(std::vector<std::uint8_t>&& bytes);
    // write() or write_nowait() that answers where the bytes end in the channel's
    // outgoing stream: they have left our queue for the connection once bytes_sent()
    // reaches that.
    Result<std::uint64_t> write_tracked(std::vector<std::uint8_t>&& bytes, bool may_wait);
    // Bytes of this channel handed to the connection so far.
    std::uint64_t bytes_sent() const;
    VoidResult send_eof();
    // An empty buffer whose memory once held bytes this channel has sent (empty, no
    // memory, when none is spare). Only bulk channels keep a few: a transfer builds
    // its large packets in them instead of asking the allocator (and the kernel) anew.
    std::vector<std::uint8_t> take_spare_buffer();

    // The next message; a timeout of zero waits without limit. nullopt on time-out.
    std::optional<ChannelMessage> next_message(std::chrono::milliseconds timeout);
    // Without waiting. Data messages that follow each other are joined into one of up
    // to `join_up_to` bytes (0: never joined).
    std::optional<ChannelMessage> try_next_message(std::size_t join_up_to = 0);
    // Byte-stream reading: up to buf.size() bytes of data, skipping other messages.
    // 0 means the channel has ended; nullopt means the time-out passed.
    std::optional<std::size_t> read(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout);

    // How many of the bytes taken from this channel the reader still has on their way
    // (for example to the page): a stream channel lets the server send more only once
    // these and the unread ones are few, so little output waits ahead of new output.
    void set_reader_backlog(std::size_t bytes);
    // Waits until a message is waiting, poke() is called or the time-out passes.
    void wait(std::chrono::milliseconds timeout) const;
    // Wakes a thread blocked in wait() (for consumers that wait on more than one source).
    void poke() const;

    // Sends end of file and close now; later messages end with Closed.
    void close();
    bool is_closed() const;
    // True once close() was called here: the end was ours, not the peer's.
    bool close_requested() const;

    // The server has fallen silent on this channel (a request got no answer for the
    // server's silence): ends the whole connection as lost (SshClient::end_as_lost).
    void end_connection_as_lost();

private:
    std::shared_ptr<SshClient> client_;
    std::shared_ptr<ChannelState> state_;
    std::vector<std::uint8_t> pending_read_;  // rest of a data message after a short read()
};

}  // namespace pal::connection
