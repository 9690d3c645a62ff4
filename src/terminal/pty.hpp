#pragma once
// The local shell: the user's login shell on a pseudo-terminal, its output streamed
// to the page as "ssh-data" by a reader thread, its input and size set by commands.
// When the shell exits the page is told with "ssh-ended" (its exit status).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace pal {
class Host;
class TerminalOutput;
}

namespace pal::terminal {

class ShellProcess;

class LocalPty {
public:
    static constexpr std::size_t kReadChunk = 4096;

    // Starts the shell at rows x cols and its reader; the error text is the reason.
    static Result<std::shared_ptr<LocalPty>> spawn(std::string session_id, Host& host, std::uint16_t rows,
                                                   std::uint16_t cols);

    // Hangs up the shell, stops the reader and reaps the shell.
    ~LocalPty();
    LocalPty(const LocalPty&) = delete;
    LocalPty& operator=(const LocalPty&) = delete;

    // Writes every byte, unchanged; error "Write failed: " and the reason.
    VoidResult write(std::span<const std::uint8_t> bytes);
    // Error "Resize failed: " and the reason.
    VoidResult resize(std::uint16_t rows, std::uint16_t cols);

    pid_t shell_pid() const;

    LocalPty(UniqueFd master, UniqueFd wake, std::unique_ptr<ShellProcess> shell,
             std::shared_ptr<TerminalOutput> output);

private:
    void read_output();
    bool reap_after_exit();
    bool sleep_unless_stopped(int ms);

    UniqueFd master_;
    UniqueFd wake_;  // eventfd that ends the reader's waits
    std::unique_ptr<ShellProcess> shell_;
    std::shared_ptr<TerminalOutput> output_;
    std::mutex write_mutex_;
    std::mutex resize_mutex_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace pal::terminal
