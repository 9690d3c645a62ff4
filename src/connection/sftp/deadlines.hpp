#pragma once
// When the requests of one session time out. A request's time counts only once it is
// on the wire (its bytes have left our queue for the connection), and then only the
// server's silence counts: it is overdue once nothing has arrived on the session for
// the limit (plus the extra time of a request known to be slow) since it was sent.
// A server answers in order, so a request sent behind a slow one (a flush) is never
// due before it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pal::sftp {

class RequestDeadlines {
public:
    using clock = std::chrono::steady_clock;

    explicit RequestDeadlines(std::chrono::milliseconds limit) : limit_(limit) {}

    // The request `id` was queued on the channel; its bytes end at `wire_end` in the
    // channel's outgoing stream.
    void placed(std::uint32_t id, std::uint64_t wire_end, std::chrono::milliseconds extra = {});
    // Answered, failed or given up: it has no deadline any more.
    void forget(std::uint32_t id);
    void clear();
    // Bytes arrived on the session at `now`: the server is alive.
    void heard(clock::time_point now) { last_heard_ = now; }

    // The requests overdue at `now`, forgotten here, with `sent` bytes of the channel
    // handed to the connection so far. Notes when requests reached the wire.
    std::vector<std::uint32_t> take_overdue(clock::time_point now, std::uint64_t sent);
    // The earliest deadline seen by the last take_overdue (none while nothing is on the wire).
    std::optional<clock::time_point> next_due() const { return next_due_; }

private:
    struct Entry {
        std::uint32_t id;
        std::chrono::milliseconds extra;
        std::optional<clock::time_point> on_wire;  // when we first saw it sent
    };
    const std::chrono::milliseconds limit_;
    std::map<std::uint64_t, Entry> by_end_;  // wire order
    std::unordered_map<std::uint32_t, std::uint64_t> end_of_;
    clock::time_point last_heard_{};
    std::optional<clock::time_point> next_due_;
};

}  // namespace pal::sftp
