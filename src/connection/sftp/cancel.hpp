#pragma once
// Cancellation of uploads, per host id. A cancel bumps the host's generation; an
// upload remembers the generation it started under and stops once it has moved on.
// So one cancel stops every upload of that host running when it arrives, and an
// upload that starts afterwards is not affected and cannot undo it for the others
// (a shared flag that every new upload resets would lose the cancel).
#include <atomic>
#include <cstdint>
#include <memory>

namespace pal::sftp {

// The entry of AppState::transfer_cancel_flags for one host id.
class CancelGeneration {
public:
    void cancel() { generation_.fetch_add(1, std::memory_order_relaxed); }
    std::uint64_t current() const { return generation_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> generation_{0};
};

// What one upload checks: fired once its host's generation differs from the one it
// was made under. A default token has a private generation nothing can bump.
class CancelToken {
public:
    CancelToken() : source_(std::make_shared<CancelGeneration>()), seen_(0) {}
    explicit CancelToken(std::shared_ptr<const CancelGeneration> source)
        : source_(std::move(source)), seen_(source_->current()) {}

    bool cancelled() const { return source_->current() != seen_; }

private:
    std::shared_ptr<const CancelGeneration> source_;
    std::uint64_t seen_;
};

}  // namespace pal::sftp
