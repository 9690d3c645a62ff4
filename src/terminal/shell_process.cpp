/*
 * Picks the user's shell, opens a pseudo-terminal for it, starts it there and collects it when it
 * ends. The command and the terminal pair are made first; the start then forks, and a
 * close-on-exec pipe tells the parent whether the exec worked. From then on a mutex guards the
 * reaped flag and the wait status, so that the reader's regular reaping and the final hang-up can
 * meet without signalling a pid that was already collected.
 */
#include "terminal/shell_process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace pal::terminal {
namespace {

constexpr const char* kTerm = "TERM=xterm-256color";

#ifndef CLOSE_RANGE_CLOEXEC
// Older headers lack the flag. A kernel that does not know it makes close_range fail, and the
// child then marks descriptors one by one.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The shell from the user's passwd entry, or an empty string when there is no entry or its shell
// field is blank. The entry's strings lie in buf, which doubles until they fit, so the result is
// copied out before buf goes away.
std::string passwd_shell() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (found && found->pw_shell && *found->pw_shell) return found->pw_shell;
    return {};
}

// Other libraries' fork handlers would run in the child of a threaded process; _Fork skips them.
pid_t fork_without_handlers() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    return ::_Fork();
#else
    return ::fork();
#endif
}

}  // namespace

ShellCommand login_shell_command() {
    ShellCommand cmd;
    if (const char* s = std::getenv("SHELL"); s && *s) cmd.path = s;
    if (cmd.path.empty()) cmd.path = passwd_shell();
    if (cmd.path.empty()) cmd.path = "/bin/sh";
    // The inherited TERM is left out so that the list holds just the one added below; with two
    // entries, which one a program sees would depend on how it searches.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TERM=", 5) != 0) cmd.env.emplace_back(*e);
    cmd.env.emplace_back(kTerm);
    return cmd;
}

Result<PtyPair> open_pty_pair(std::uint16_t rows, std::uint16_t cols) {
    PtyPair pair;
    pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!pair.master) return fail("Failed to open pseudo-terminal: " + errno_text(errno));
    if (::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0)
        return fail("Failed to open pseudo-terminal: " + errno_text(errno));
    // TIOCGPTPEER opens the slave without a path lookup (and its races); older kernels lack it.
    int slave = ::ioctl(pair.master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Fallback for kernels without that ioctl: ask for the slave's path and open it by name.
    // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal.
    if (slave < 0) {
        char name[128];
        if (::ptsname_r(pair.master.get(), name, sizeof name) != 0)
            return fail("Failed to open pseudo-terminal: " + errno_text(errno));
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return fail("Failed to open pseudo-terminal: " + errno_text(errno));
    }
    pair.slave.reset(slave);
    winsize ws{};
    ws.ws_row = rows;
    ws.ws_col = cols;
    if (::ioctl(pair.master.get(), TIOCSWINSZ, &ws) != 0)
        return fail("Failed to size pseudo-terminal: " + errno_text(errno));
    return pair;
}

Result<std::unique_ptr<ShellProcess>> ShellProcess::start(const ShellCommand& cmd, int slave) {
    // Everything the child needs is built here: after fork only async-signal-safe calls.
    std::vector<char*> argv{const_cast<char*>(cmd.path.c_str()), nullptr};
    // These pointers borrow the strings in cmd, which must stay unchanged until the exec.
    std::vector<char*> envp;
    envp.reserve(cmd.env.size() + 1);
    for (const auto& e : cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    rlimit fd_limit{};
    // Used only when close_range fails. The limit is capped at 1 << 20 (1048576) so a huge one
    // does not make the loop endless in practice; an unlimited or unreadable limit gives 1 << 16
    // (65536).
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &fd_limit) == 0 && fd_limit.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(fd_limit.rlim_cur, 1 << 20))
                     : 1 << 16;

    // Reports a failed exec to the parent; closes by itself on a successful one.
    int exec_status[2];
    if (::pipe2(exec_status, O_CLOEXEC) != 0) return fail("Failed to start " + cmd.path + ": " + errno_text(errno));
    UniqueFd status_read(exec_status[0]), status_write(exec_status[1]);

    pid_t pid = fork_without_handlers();
    if (pid < 0) return fail("Failed to start " + cmd.path + ": " + errno_text(errno));
    if (pid == 0) {
        // Signal state is inherited through exec: give the shell a clean one.
        for (int s = 1; s < NSIG; ++s) ::sigaction(s, &default_action, nullptr);
        ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        // Descriptors of other parts of the program must not reach the shell.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < max_fd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::execve(argv[0], argv.data(), envp.data());
        // Saved at once, because the write below may change errno.
        int err = errno;
        [[maybe_unused]] auto n = ::write(status_write.get(), &err, sizeof err);
        ::_exit(127);
    }
    // With this copy still open, the read below would never see the pipe end after a successful
    // exec, and the parent would hang.
    status_write.reset();
    auto process = std::make_unique<ShellProcess>(pid);
    int err = 0;
    ssize_t n;
    do n = ::read(status_read.get(), &err, sizeof err);
    while (n < 0 && errno == EINTR);
    // A whole int means the exec failed and carries the child's errno. A successful exec closes
    // the pipe unwritten, so the read gives 0 and err is not used.
    if (n == static_cast<ssize_t>(sizeof err)) {
        process->hang_up_and_reap(std::chrono::milliseconds(0));
        return fail("Failed to start " + cmd.path + ": " + errno_text(err));
    }
    return process;
}

ShellProcess::~ShellProcess() { hang_up_and_reap(std::chrono::milliseconds(1000)); }

// Never blocks in waitpid. ECHILD means the child was collected elsewhere: it counts as reaped,
// but no status is stored and end_text stays empty.
bool ShellProcess::try_reap() {
    std::lock_guard g(m_);
    if (reaped_) return true;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) wait_status_ = status;
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return reaped_;
}

std::string ShellProcess::end_text() {
    std::lock_guard g(m_);
    if (!wait_status_) return {};
    if (WIFEXITED(*wait_status_)) return "exit status " + std::to_string(WEXITSTATUS(*wait_status_));
    if (WIFSIGNALED(*wait_status_)) return "killed by signal " + std::to_string(WTERMSIG(*wait_status_));
    return {};
}

// Asks first, then forces. The lock is let go between the two phases because try_reap takes the
// same non-recursive mutex. With a grace of 0 the shell gets one try_reap before the kill.
void ShellProcess::hang_up_and_reap(std::chrono::milliseconds grace) {
    {
        std::lock_guard g(m_);
        if (reaped_) return;
        ::kill(pid_, SIGHUP);
        ::kill(pid_, SIGCONT);  // a stopped shell acts on the hang-up only once continued
    }
    auto deadline = std::chrono::steady_clock::now() + grace;
    while (!try_reap()) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Checked again under the lock, since another thread may have reaped the shell after the last
    // try. The lock is then held through kill and waitpid, so the pid cannot be freed and reused
    // in between.
    std::lock_guard g(m_);
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // This path does not store the status, so end_text gives an empty string after a forced kill.
    reaped_ = true;
}

}  // namespace pal::terminal
