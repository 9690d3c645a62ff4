#pragma once
// A background task that its owner can end without knowing what it does: an SSH
// terminal owns its metrics task this way, so the connection room need not know the
// monitor's.
namespace pal {

class StoppableTask {
public:
    virtual ~StoppableTask() = default;
    // Ends the task at its next wait; does not block for work in progress.
    virtual void stop() = 0;
};

}  // namespace pal
