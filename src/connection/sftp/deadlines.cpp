#include "connection/sftp/deadlines.hpp"

#include <algorithm>

namespace pal::sftp {

void RequestDeadlines::placed(std::uint32_t id, std::uint64_t wire_end, std::chrono::milliseconds extra) {
    // Every request has bytes of its own, so two never end at the same place; a
    // channel that is gone answers the same end for all, and those never count as sent.
    if (by_end_.contains(wire_end)) return;
    by_end_.emplace(wire_end, Entry{id, extra, std::nullopt});
    end_of_[id] = wire_end;
}

void RequestDeadlines::forget(std::uint32_t id) {
    auto it = end_of_.find(id);
    if (it == end_of_.end()) return;
    by_end_.erase(it->second);
    end_of_.erase(it);
}

void RequestDeadlines::clear() {
    by_end_.clear();
    end_of_.clear();
    next_due_.reset();
}

std::vector<std::uint32_t> RequestDeadlines::take_overdue(clock::time_point now, std::uint64_t sent) {
    std::vector<std::uint32_t> overdue;
    std::optional<clock::time_point> next;
    // The deadline of the slow requests ahead in wire order: none behind them is due earlier.
    std::optional<clock::time_point> floor;
    for (auto it = by_end_.begin(); it != by_end_.end() && it->first <= sent;) {
        Entry& e = it->second;
        if (!e.on_wire) e.on_wire = now;
        auto due = std::max(*e.on_wire, last_heard_) + limit_ + e.extra;
        if (floor) due = std::max(due, *floor);
        if (e.extra.count() > 0) floor = due;
        if (due <= now) {
            overdue.push_back(e.id);
            end_of_.erase(e.id);
            it = by_end_.erase(it);
            continue;
        }
        if (!next || due < *next) next = due;
        ++it;
    }
    next_due_ = next;
    return overdue;
}

}  // namespace pal::sftp
