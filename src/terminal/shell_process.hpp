#pragma once
// The local shell's process on the slave side of a pseudo-terminal: which shell,
// starting it without allocating after fork, and reaping it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace pal::terminal {

struct ShellCommand {
    std::string path;              // $SHELL, else the passwd entry's shell, else /bin/sh
    std::vector<std::string> env;  // this process's environment with TERM=xterm-256color
};

ShellCommand login_shell_command();

struct PtyPair {
    UniqueFd master;  // O_NONBLOCK, close-on-exec
    UniqueFd slave;   // close-on-exec; the child gets it as its standard streams
};

// A new pseudo-terminal of rows x cols (pixel size 0 x 0).
Result<PtyPair> open_pty_pair(std::uint16_t rows, std::uint16_t cols);

class ShellProcess {
public:
    // Forks and runs `cmd` in a new session whose controlling terminal is `slave`.
    // Fails when fork or exec fails (the failed child is reaped).
    static Result<std::unique_ptr<ShellProcess>> start(const ShellCommand& cmd, int slave);

    explicit ShellProcess(pid_t pid) : pid_(pid) {}
    ~ShellProcess();
    ShellProcess(const ShellProcess&) = delete;
    ShellProcess& operator=(const ShellProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Collects the exit status if the shell has ended; true once it is reaped.
    bool try_reap();
    // How the reaped shell ended ("exit status 3", "killed by signal 9"); empty before.
    std::string end_text();
    // Hangs up the shell, waits up to `grace` for it to end, then kills it; always reaps.
    void hang_up_and_reap(std::chrono::milliseconds grace);

private:
    std::mutex m_;  // the pid is signalled only while not reaped, so never a recycled one
    pid_t pid_;
    bool reaped_ = false;
    std::optional<int> wait_status_;  // as waitpid gave it; none when another reaped it
};

}  // namespace pal::terminal
