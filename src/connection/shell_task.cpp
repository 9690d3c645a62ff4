#include "connection/shell_task.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <thread>

#include "connection/ssh_client.hpp"
#include "connection/ssh_connection.hpp"
#include "host_port/terminal_output.hpp"

namespace pal::connection {

namespace {

enum class Outcome { Nothing, Handled, End };

using Kind = ChannelMessage::Kind;

// Output goes to the page in events of at most this size: the page settles an event
// only once all of it is in the widget, so large ones would hold up the next bytes.
constexpr std::size_t kEventBytes = 64 * 1024;

bool emit_all(TerminalOutput& output, std::span<const std::uint8_t> bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kEventBytes)
        if (!output.emit(bytes.subspan(at, std::min(kEventBytes, bytes.size() - at)))) return false;
    return true;
}

// Why the shell went, for the page; empty when the end was ours (a disconnect).
std::string end_reason(const SshChannel& channel, const SshConnection& connection, std::optional<int> exit_status) {
    if (channel.close_requested()) return {};
    if (exit_status) return "exit status " + std::to_string(*exit_status);
    if (!connection.is_alive()) {
        std::string why = connection.client()->end_reason();
        return why.empty() ? "connection lost" : "connection lost (" + why + ")";
    }
    return "closed by the server";
}

void run_shell_channel(Host& host, std::string session_id, std::shared_ptr<SshChannel> channel,
                       std::shared_ptr<ResizeQueue> resize, std::shared_ptr<SshConnection> connection,
                       std::function<void()> on_end) {
    auto output = TerminalOutput::create(host, session_id);
    std::weak_ptr<SshChannel> weak = channel;
    output->set_room_callback([weak] {
        if (auto ch = weak.lock()) ch->poke();
    });
    // The channel lets the server send more once the page is nearly through.
    output->set_in_flight_callback([weak](std::size_t in_flight) {
        if (auto ch = weak.lock()) ch->set_reader_backlog(in_flight);
    });

    auto take_resize = [&] {
        auto r = resize->try_recv();
        if (!r) return Outcome::Nothing;
        (void)channel->change_window(r->cols, r->rows);  // outcome ignored
        return Outcome::Handled;
    };
    // While the page is behind, the channel is not read: its inbox fills, the owner
    // stops taking data and the server's window closes.
    bool page_gone = false;
    std::optional<int> exit_status;
    auto take_message = [&] {
        if (!output->has_room()) return Outcome::Nothing;
        auto msg = channel->try_next_message(kEventBytes);
        if (!msg) return Outcome::Nothing;
        switch (msg->kind) {
            case Kind::Data:
                if (emit_all(*output, msg->data)) return Outcome::Handled;
                page_gone = true;
                return Outcome::End;
            case Kind::Eof:
                return Outcome::Handled;
            case Kind::ExitStatus:
                exit_status = msg->exit_status;
                return Outcome::End;
            case Kind::Closed:
                return Outcome::End;
        }
        return Outcome::Handled;
    };

    std::minstd_rand coin(std::random_device{}());
    for (;;) {
        // Either source may go first, with equal chance, so neither starves the other.
        bool resize_first = coin() & 1;
        Outcome o = resize_first ? take_resize() : take_message();
        if (o == Outcome::Nothing) o = resize_first ? take_message() : take_resize();
        if (o == Outcome::End) break;
        if (o == Outcome::Handled) continue;
        if (!output->has_room())
            output->wait_for_room(std::chrono::milliseconds(100));
        else
            channel->wait(std::chrono::milliseconds(500));
    }
    output->set_room_callback({});
    output->set_in_flight_callback({});
    resize->close();  // later size changes are dropped at once
    if (page_gone) return;
    // A shell the peer ended is said so, and its metrics stop (a dead connection's
    // probe would only fail on, and the page keep the last figures).
    if (auto why = end_reason(*channel, *connection, exit_status); !why.empty()) {
        if (on_end) on_end();
        (void)output->emit_end(why);
    }
}

}  // namespace

void start_shell_channel_task(Host& host, std::string session_id, std::shared_ptr<SshChannel> channel,
                              std::shared_ptr<ResizeQueue> resize, std::shared_ptr<SshConnection> connection,
                              std::function<void()> on_end) {
    std::thread(run_shell_channel, std::ref(host), std::move(session_id), std::move(channel), std::move(resize),
                std::move(connection), std::move(on_end))
        .detach();
}

}  // namespace pal::connection
