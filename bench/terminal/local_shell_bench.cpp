// Local-shell output throughput: `cat` of a large file through the local shell and its
// "ssh-data" events (JSON built, handed to a host that only counts), against the same
// `cat` into a plain pipe and into a bare pseudo-terminal read in 4096-byte pieces.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "host_port/host.hpp"
#include "support/files.hpp"
#include "terminal/pty.hpp"
#include "terminal/shell_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Counts event payload bytes and watches for the end marker; delivers at once.
class CountingHost : public pal::Host {
public:
    pal::VoidResult emit_json(std::string_view, std::string payload, std::function<void()> done) override {
        {
            std::lock_guard g(m_);
            json_bytes += payload.size();
            ++events;
            tail_ += payload;
            // Keeps the search short and the memory bounded however much output passes. The marker
            // has to lie within the last 256 characters once an event has been added.
            if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
            // "__END__" as the event's byte array: 95,95,69,78,68,95,95
            if (tail_.find("95,95,69,78,68,95,95") != std::string::npos) finished_ = true;
        }
        // Called after the lock is released, so a callback that leads to another emit_json does
        // not block on m_.
        if (done) done();
        cv_.notify_all();
        return {};
    }
    void run_on_ui(std::function<void()> fn) override { fn(); }
    std::optional<std::filesystem::path> save_dialog(const std::string&) override { return std::nullopt; }
    pal::VoidResult copy_file_to_clipboard(const std::filesystem::path&) override { return {}; }
    void exit(int) override {}
    void focus_main() override {}

    // Returns at once if the marker has already been seen. There is no time limit: it waits until
    // the shell has printed the marker.
    void wait_finished() {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return finished_; });
    }
    std::size_t json_bytes = 0, events = 0;

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string tail_;
    bool finished_ = false;
};

// Runs `cat file` with its standard output on `out_fd`, reads `read_fd` until EOF/EIO.
double cat_into(int out_fd, int read_fd, const std::string& file, std::size_t& bytes, std::size_t& reads) {
    // Started before the fork, so the cost of starting cat is included. The function takes over
    // out_fd and closes the parent's copy after the fork; while that stayed open, read_fd would
    // never report the end. read_fd remains the caller's.
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::execlp("cat", "cat", file.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    ::close(out_fd);
    char buf[4096];
    bytes = 0;
    reads = 0;
    for (;;) {
        ssize_t n = ::read(read_fd, buf, sizeof buf);
        if (n > 0) {
            bytes += static_cast<std::size_t>(n);
            ++reads;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A non-blocking descriptor with no data yet: wait in poll instead of spinning on read.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{read_fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        // Reached on 0, the end of a pipe, or on an error; Linux reports EIO on a
        // pseudo-terminal's master once the slave side is closed.
        break;
    }
    int st;
    ::waitpid(pid, &st, 0);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// `reads` may be 0, in which case the average is printed as 0 rather than dividing by it. As an
// example, 268435456 bytes in 2 s give 128.0 MiB/s.
void report(const char* what, std::size_t bytes, double secs, std::size_t reads) {
    std::printf("%-28s %8.1f MiB/s  (%zu bytes in %.2f s, %zu reads of %.0f bytes on average)\n", what,
                bytes / 1048576.0 / secs, bytes, secs, reads, reads ? double(bytes) / reads : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    // strtoul returns 0 for text that is not a number, so such an argument also falls back to 256.
    if (mib == 0) mib = 256;
    pal::testing::TempDir dir;
    std::string file = (dir.path() / "data.bin").string();
    {
        // Printable bytes without line feeds, so the terminal's output processing adds nothing.
        std::string block(1 << 20, 'a');
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
        std::ofstream f(file, std::ios::binary);
        for (std::size_t i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }

    {
        int p[2];
        // Close-on-exec keeps the original pipe ends out of cat. The copy that dup2 makes on
        // descriptor 1 does not carry the flag, so cat still has its output.
        if (::pipe2(p, O_CLOEXEC) != 0) return 1;
        std::size_t bytes, reads;
        double s = cat_into(p[1], p[0], file, bytes, reads);
        ::close(p[0]);
        report("cat into a plain pipe", bytes, s, reads);
    }
    {
        auto pair = pal::terminal::open_pty_pair(24, 80);
        if (!pair) return 1;
        std::size_t bytes, reads;
        // release() hands the slave over because cat_into closes it; the master stays with `pair`,
        // which is still needed for reading.
        double s = cat_into(pair->slave.release(), pair->master.get(), file, bytes, reads);
        report("cat into a bare pty", bytes, s, reads);
    }
    {
        ::setenv("SHELL", "/bin/sh", 1);
        // Declared before pty, which is given a reference to it, so the host is destroyed after
        // the shell.
        CountingHost host;
        auto pty = pal::terminal::LocalPty::spawn("sess_bench0001", host, 24, 80);
        if (!pty) {
            std::printf("local shell: %s\n", pty.error().text().c_str());
            return 1;
        }
        // The terminal echoes the typed line, and the empty quotes keep that echo from matching
        // the marker. The shell removes them, so only echo's own output, after cat has ended,
        // contains __END__.
        std::string cmd = "cat " + file + "; echo __E\"\"ND__\n";
        auto t0 = Clock::now();
        (void)(*pty)->write(std::span(reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()));
        host.wait_finished();
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        // The rate uses the file's size, mib << 20 bytes, not the larger JSON volume, so it
        // compares with the two figures above. The reads column holds the number of events here.
        report("cat in the local shell", mib << 20, s, host.events);
        std::printf("%-28s %.1f MiB of event JSON\n", "", host.json_bytes / 1048576.0);
    }
    return 0;
}
