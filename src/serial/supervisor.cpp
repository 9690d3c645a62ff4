#include "serial/supervisor.hpp"

#include <chrono>

#include "util/log.hpp"

namespace pal::serial {
namespace {

constexpr const char* kLogTarget = "palisandrix::serial::supervisor";
constexpr auto kSearchInterval = std::chrono::seconds(1);
constexpr auto kPresenceInterval = std::chrono::seconds(1);
constexpr auto kOpenErrorPause = std::chrono::seconds(2);

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

Supervisor::Supervisor(SerialSession session) : s_(std::move(session)) {
    thread_ = std::thread([this] { run(); });
}

Supervisor::~Supervisor() { stop(); }

void Supervisor::stop() {
    {
        std::lock_guard g(state_m_);
        stopping_ = true;
    }
    cancel_io_ = true;
    stop_cv_.notify_all();
    s_.commands->close();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::optional<std::string> Supervisor::connected_port() const {
    std::lock_guard g(state_m_);
    return open_port_;
}

void Supervisor::run() {
    send_status({SerialStatus::Kind::Searching, {}});
    for (;;) {
        {
            std::lock_guard g(state_m_);
            if (stopping_) break;
        }
        if (stream_) connected_pass();
        else search();
    }
    reader_.reset();
    stream_.reset();
    {
        std::lock_guard g(state_m_);
        open_port_.reset();
    }
    // The forwarders end once these are drained.
    s_.status_tx->close();
    s_.data_tx->close();
}

void Supervisor::send_status(SerialStatus status) { s_.status_tx->send(std::move(status)); }

bool Supervisor::pause(std::chrono::milliseconds d) {
    std::unique_lock g(state_m_);
    return !stop_cv_.wait_for(g, d, [&] { return stopping_; });
}

void Supervisor::drop_commands_for(std::chrono::milliseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return;
        if (s_.commands->recv_for(until - now)) continue;
        // Nothing came in time, or the channel is closed (stopping): wait out the rest.
        if (s_.commands->is_closed()) (void)pause(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
        return;
    }
}

bool Supervisor::still_listed() const { return match_device(s_.enumerate(), s_.device_id).has_value(); }

void Supervisor::search() {
    const auto port = match_device(s_.enumerate(), s_.device_id);
    if (!port) {
        // Whatever arrives while searching is dropped; it only ends the wait early.
        (void)s_.commands->recv_for(kSearchInterval);
        return;
    }
    auto opened = SerialStream::open(*port, s_.baud_rate, s_.tx_framing);
    if (!opened) {
        send_status({SerialStatus::Kind::Error, opened.error().text()});
        // Commands are still taken, and dropped as while searching: a port that stays
        // busy would otherwise fill the channel and hold every sender for good.
        drop_commands_for(kOpenErrorPause);
        return;
    }
    log::info(kLogTarget, "Connected to {}", *port);
    {
        // Before the status, so whoever sees "Connected" may set a line at once; the
        // command waits in the channel until the stream below is in place.
        std::lock_guard g(state_m_);
        open_port_ = *port;
    }
    send_status({SerialStatus::Kind::Connected, {}});

    const std::uint64_t connection = ++connection_;
    if (auto fd = opened->duplicate_for_reading()) {
        reader_ = std::make_unique<SerialReader>(std::move(*fd), s_.data_tx, [commands = s_.commands, connection] {
            // The reader's own flag covers a notice that finds the channel full.
            (void)commands->try_send(ReaderExited{connection});
        });
    } else {
        log::error("palisandrix::serial::stream", "Failed to clone serial port for reading: {}", fd.error().text());
        reader_.reset();  // seen as a dead reader by the next pass
    }
    stream_ = std::move(*opened);
}

void Supervisor::connected_pass() {
    if (!reader_ || reader_->lost()) return lose_connection("Stream died (hardware disconnect). Re-entering search mode.");
    auto input = s_.commands->recv_for(kPresenceInterval);
    if (!input) {
        if (s_.commands->is_closed()) return;  // stopping
        if (!still_listed()) lose_connection("Device vanished from registry. Re-entering search mode.");
        return;
    }
    std::visit(Overloaded{
                   [&](const SerialCommand& cmd) { carry_out(cmd); },
                   [&](const ReaderExited& notice) {
                       if (notice.connection == connection_)
                           lose_connection("Stream died (hardware disconnect). Re-entering search mode.");
                   },
               },
               *input);
}

void Supervisor::carry_out(const SerialCommand& cmd) {
    std::visit(Overloaded{
                   [&](const WriteBytes& w) {
                       if (auto r = stream_->write(w.bytes, cancel_io_); !r)
                           log::warn(kLogTarget, "Write failed: {}", r.error().text());
                   },
                   // A line the device cannot switch is not worth a record.
                   [&](const SetDtr& d) { (void)stream_->set_dtr(d.level); },
                   [&](const SetRts& r) { (void)stream_->set_rts(r.level); },
               },
               cmd);
}

void Supervisor::lose_connection(const char* why) {
    log::warn(kLogTarget, "{}", why);
    send_status({SerialStatus::Kind::Searching, {}});
    // Join the old reader and close its descriptor before searching, or its share
    // of the flock would make our own reopen fail.
    reader_.reset();
    stream_.reset();
    std::lock_guard g(state_m_);
    open_port_.reset();
}

}  // namespace pal::serial
