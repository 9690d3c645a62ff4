#pragma once
// Terminal output to the page: "ssh-data" events with {"id": ..., "data": [bytes]},
// with the bytes in flight to the page bounded per session, and at the end of a
// shell the page ends its terminal on "ssh-ended" {"id": ..., "reason": text}. A producer asks
// has_room() (or waits for it) before reading more from its source, so a page that
// falls behind stops the reading (SSH window, pty) instead of growing a queue.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal {

class Host;

class TerminalOutput : public std::enable_shared_from_this<TerminalOutput> {
public:
    // The page takes output in pieces of up to 1 MiB, one screen drawing each: enough
    // for the next piece to be on its way while one is parsed and drawn, and little more,
    // since a keystroke's echo waits behind all of it.
    static constexpr std::size_t kDefaultMaxInFlight = 1536 * 1024;

    static std::shared_ptr<TerminalOutput> create(Host& host, std::string session_id,
                                                  std::size_t max_in_flight = kDefaultMaxInFlight);

    // Emits one event with these bytes (never split, never dropped). Does not block
    // on the page; fails with the emit error text.
    VoidResult emit(std::span<const std::uint8_t> bytes);

    // Tells the page that the shell behind this terminal has gone ("exit status 3",
    // "closed by the server", "connection lost (...)"); emitted after all its output.
    VoidResult emit_end(std::string_view reason);

    // True while fewer than max_in_flight bytes wait for the page.
    bool has_room() const;
    // Blocks until has_room() or the time-out; returns has_room().
    bool wait_for_room(std::chrono::milliseconds timeout) const;
    // Called (from the delivering thread) whenever room opens up again after being full.
    void set_room_callback(std::function<void()> cb);
    // Called with the bytes in flight after each change (from the emitting or the
    // delivering thread); calls never overtake each other, so the last one has the
    // current figure.
    void set_in_flight_callback(std::function<void(std::size_t in_flight)> cb);

    std::size_t in_flight() const;
    const std::string& session_id() const { return session_id_; }

    TerminalOutput(Host& host, std::string session_id, std::size_t max_in_flight)
        : host_(host), session_id_(std::move(session_id)), max_in_flight_(max_in_flight) {}

private:
    void delivered(std::size_t n);
    void report_in_flight();

    Host& host_;
    std::string session_id_;
    std::size_t max_in_flight_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    std::size_t in_flight_ = 0;
    std::function<void()> room_cb_;
    std::mutex report_m_;  // taken before m_
    std::function<void(std::size_t)> in_flight_cb_;
};

}  // namespace pal
