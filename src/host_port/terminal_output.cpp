/*
 * Counts the bytes handed to the page for one session and not yet confirmed. emit() adds to the
 * count and sends; the host's delivery callback leads to delivered(), which subtracts, wakes
 * waiters and signals when room returns. m_ guards the count and both callbacks, which run with m_
 * released; where both mutexes are held, report_m_ comes first.
 */
#include "host_port/terminal_output.hpp"

#include "host_port/host.hpp"
#include "util/json.hpp"

namespace pal {

std::shared_ptr<TerminalOutput> TerminalOutput::create(Host& host, std::string session_id,
                                                       std::size_t max_in_flight) {
    return std::make_shared<TerminalOutput>(host, std::move(session_id), max_in_flight);
}

VoidResult TerminalOutput::emit(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    {
        // Counted before the send, because the delivery callback may run before emit_bytes
        // returns.
        std::lock_guard g(m_);
        in_flight_ += n;
    }
    // A weak pointer, so a pending delivery neither keeps the session alive nor touches it once
    // destroyed.
    std::weak_ptr<TerminalOutput> weak = weak_from_this();
    std::string head = "{\"id\":";
    append_json_string(head, session_id_);
    head += '}';
    auto sent = host_.emit_bytes("ssh-data", std::move(head), "data", bytes, [weak, n] {
        if (auto self = weak.lock()) self->delivered(n);
    });
    report_in_flight();
    return sent;
}

VoidResult TerminalOutput::emit_end(std::string_view reason) {
    std::string payload = "{\"id\":";
    append_json_string(payload, session_id_);
    payload += ",\"reason\":";
    append_json_string(payload, reason);
    payload += '}';
    return host_.emit_json("ssh-ended", std::move(payload));
}

void TerminalOutput::delivered(std::size_t n) {
    std::function<void()> cb;
    {
        std::lock_guard g(m_);
        // Only the crossing from full to not full calls back: with a limit of 100, 120 to 90 does,
        // 90 to 50 does not.
        bool was_full = in_flight_ >= max_in_flight_;
        in_flight_ = n > in_flight_ ? 0 : in_flight_ - n;
        if (was_full && in_flight_ < max_in_flight_) cb = room_cb_;
    }
    cv_.notify_all();
    report_in_flight();
    if (cb) cb();
}

void TerminalOutput::report_in_flight() {
    // Read and passed on under one lock: a report never carries an older figure
    // than the one before it.
    std::lock_guard r(report_m_);
    std::function<void(std::size_t)> cb;
    std::size_t now;
    {
        std::lock_guard g(m_);
        cb = in_flight_cb_;
        now = in_flight_;
    }
    // report_m_ is still held, so the callback must not call emit() or set_in_flight_callback() on
    // this object.
    if (cb) cb(now);
}

bool TerminalOutput::has_room() const {
    std::lock_guard g(m_);
    return in_flight_ < max_in_flight_;
}

bool TerminalOutput::wait_for_room(std::chrono::milliseconds timeout) const {
    std::unique_lock g(m_);
    return cv_.wait_for(g, timeout, [&] { return in_flight_ < max_in_flight_; });
}

void TerminalOutput::set_room_callback(std::function<void()> cb) {
    std::lock_guard g(m_);
    room_cb_ = std::move(cb);
}

void TerminalOutput::set_in_flight_callback(std::function<void(std::size_t)> cb) {
    std::lock_guard r(report_m_);
    std::lock_guard g(m_);
    in_flight_cb_ = std::move(cb);
}

std::size_t TerminalOutput::in_flight() const {
    std::lock_guard g(m_);
    return in_flight_;
}

}  // namespace pal
