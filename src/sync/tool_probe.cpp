/*
 * Finds out whether a local program runs by starting it with its output on two pipes and judging
 * its exit status. The probe spawns the child, empties both pipes, then polls for the child's end,
 * with one deadline taken at the start covering both waits. A child that outlives it is killed and
 * reaped, so no zombie is left. The parent has to drop its own write ends before draining, since a
 * pipe reports its end only when no writer remains.
 */
#include "sync/tool_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "util/fd.hpp"

extern char** environ;

namespace pal::sync {
namespace {

// Owns the file actions of one spawn and destroys them only if the init succeeded. Copying is off
// because two owners would destroy the same object twice.
class SpawnActions {
public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&a_) == 0; }
    ~SpawnActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&a_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &a_; }

private:
    posix_spawn_file_actions_t a_;
    bool ok_ = false;
};

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Reads both pipes until they close or the time is up; a child blocked on a full
// pipe would otherwise never exit.
void drain(UniqueFd& out, UniqueFd& err, std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    while (out || err) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so with 0.6 ms left the count is 0 and draining stops.
        if (left.count() <= 0) return;
        pollfd fds[2];
        nfds_t n = 0;
        UniqueFd* owners[2];
        for (UniqueFd* f : {&out, &err}) {
            if (!*f) continue;
            fds[n] = {f->get(), POLLIN, 0};
            owners[n++] = f;
        }
        int r = ::poll(fds, n, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            // A read of 0 means no writer is left. The reset takes this pipe out of the next
            // round, and the loop ends when both are gone.
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) owners[i]->reset();
        }
    }
}

// The exit status once the child has ended, or none when the time ran out first.
std::optional<int> wait_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        // Asked before the clock is checked, so a child that ended while draining used up the time
        // still gives its status.
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // As a wait status, -1 does not read as a normal exit, so the probe answers false.
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        ::usleep(5000);
    }
}

}  // namespace

bool probe_tool(std::string_view program, std::span<const std::string> args, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    UniqueFd out_r, out_w, err_r, err_w;
    if (!make_pipe(out_r, out_w) || !make_pipe(err_r, err_w)) return false;
    SpawnActions actions;
    if (!actions.ok()) return false;
    if (::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), 1) != 0 ||
        ::posix_spawn_file_actions_adddup2(actions.get(), err_w.get(), 2) != 0)
        return false;

    std::string name(program);
    // argv needs writable strings. The copies are complete before pointers are taken, as a growing
    // vector could move them.
    std::vector<std::string> storage(args.begin(), args.end());
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    if (::posix_spawnp(&pid, name.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return false;
    out_w.reset();
    err_w.reset();

    drain(out_r, err_r, deadline);
    auto status = wait_until(pid, deadline);
    if (!status) {
        ::kill(pid, SIGKILL);
        int ignored;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

ToolStatus check_local_tools() {
    ToolStatus s;
    const std::string rsync_args[] = {"--version"};
    const std::string sshpass_args[] = {"-V"};
    s.rsync = probe_tool("rsync", rsync_args);
    s.sshpass = probe_tool("sshpass", sshpass_args);
    s.local_os = "linux";
    return s;
}

Json to_json(const ToolStatus& s) {
    Json j = Json::object();
    j["rsync"] = s.rsync;
    j["sshpass"] = s.sshpass;
    j["local_os"] = s.local_os;
    return j;
}

}  // namespace pal::sync
