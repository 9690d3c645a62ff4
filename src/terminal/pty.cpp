#include "terminal/pty.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host_port/terminal_output.hpp"
#include "terminal/shell_process.hpp"

namespace pal::terminal {
namespace {

constexpr auto kRoomPoll = std::chrono::milliseconds(100);
// Should the shell end without its output ending (something still holds the terminal
// open), it is still collected on this beat, so it does not stay a zombie.
constexpr auto kReapBeat = std::chrono::milliseconds(1000);

}  // namespace

Result<std::shared_ptr<LocalPty>> LocalPty::spawn(std::string session_id, Host& host, std::uint16_t rows,
                                                  std::uint16_t cols) {
    ShellCommand cmd = login_shell_command();
    auto pair = open_pty_pair(rows, cols);
    if (!pair) return fail(pair.error());
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return fail("Failed to open pseudo-terminal: " + errno_text(errno));
    auto shell = ShellProcess::start(cmd, pair->slave.get());
    if (!shell) return fail(shell.error());
    pair->slave.reset();  // the shell holds the only slave descriptors now

    auto pty = std::make_shared<LocalPty>(std::move(pair->master), std::move(wake), std::move(*shell),
                                          TerminalOutput::create(host, std::move(session_id)));
    try {
        pty->reader_ = std::thread([p = pty.get()] { p->read_output(); });
    } catch (const std::system_error& e) {
        return fail(std::string("Failed to start the terminal reader: ") + e.what());
    }
    return pty;
}

LocalPty::LocalPty(UniqueFd master, UniqueFd wake, std::unique_ptr<ShellProcess> shell,
                   std::shared_ptr<TerminalOutput> output)
    : master_(std::move(master)), wake_(std::move(wake)), shell_(std::move(shell)), output_(std::move(output)) {}

LocalPty::~LocalPty() {
    stopping_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    master_.reset();  // the last master descriptor: the kernel hangs up the terminal
    shell_->hang_up_and_reap(std::chrono::milliseconds(1000));
}

pid_t LocalPty::shell_pid() const { return shell_->pid(); }

bool LocalPty::sleep_unless_stopped(int ms) {
    pollfd p{wake_.get(), POLLIN, 0};
    ::poll(&p, 1, ms);
    return !stopping_;
}

void LocalPty::read_output() {
    std::uint8_t buf[kReadChunk];
    auto next_reap = std::chrono::steady_clock::now() + kReapBeat;
    for (;;) {
        // A page that falls behind stops the reading; the shell then blocks on a full pty.
        while (!output_->wait_for_room(kRoomPoll))
            if (stopping_) return;
        pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, static_cast<int>(kReapBeat.count()));
        if (stopping_) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (auto now = std::chrono::steady_clock::now(); now >= next_reap) {
            shell_->try_reap();
            next_reap = now + kReapBeat;
        }
        if (r == 0) continue;
        ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // EIO: every slave descriptor is closed, the shell has gone
        if (!output_->emit(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)))) return;
    }
    // The page's terminal says so, after the shell's last output.
    if (reap_after_exit()) (void)output_->emit_end(shell_->end_text());
}

// The output ended because the shell went away; collect it so no zombie stays behind.
// False when the terminal is being closed first.
bool LocalPty::reap_after_exit() {
    int wait_ms = 5;
    while (!shell_->try_reap()) {
        if (!sleep_unless_stopped(wait_ms)) return false;
        wait_ms = std::min(wait_ms * 2, 1000);
    }
    return !stopping_;
}

VoidResult LocalPty::write(std::span<const std::uint8_t> bytes) {
    std::lock_guard g(write_mutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            // Blocking semantics: wait until the terminal takes more.
            pollfd p{master_.get(), POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return fail("Write failed: " + errno_text(errno));
            continue;
        }
        return fail("Write failed: " + errno_text(errno));
    }
    return {};
}

VoidResult LocalPty::resize(std::uint16_t rows, std::uint16_t cols) {
    std::lock_guard g(resize_mutex_);
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0) return fail("Resize failed: " + errno_text(errno));
    return {};
}

}  // namespace pal::terminal
