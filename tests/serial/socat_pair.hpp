#pragma once
// A pty pair made by socat: one end linked into a device folder (our "device"), the
// other end linked elsewhere for the test to play the peer.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

namespace pal::testing {

class SocatPair {
public:
    SocatPair(std::filesystem::path device_link, std::filesystem::path peer_link)
        : device_(std::move(device_link)), peer_(std::move(peer_link)) {}
    ~SocatPair() { stop(SIGKILL); }

    void start() {
        stop(SIGKILL);
        // Links a killed socat left point at /dev/pts numbers that any other program
        // may be given next: they must not count as the new pair's.
        std::error_code ec;
        std::filesystem::remove(device_, ec);
        std::filesystem::remove(peer_, ec);
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string a = "pty,raw,echo=0,link=" + device_.string();
            const std::string b = "pty,raw,echo=0,link=" + peer_.string();
            ::execlp("socat", "socat", a.c_str(), b.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(exists(device_) && exists(peer_))) {
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // SIGTERM lets socat remove its links; SIGKILL leaves them dangling, as a device
    // list may keep a port that is gone. They are pointed at a name that stays gone:
    // the freed /dev/pts number may be given to another program meanwhile.
    void stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (sig == SIGKILL) {
            dangle(device_);
            dangle(peer_);
        }
    }

    // The peer end, opened raw.
    int open_peer() const {
        int fd = ::open(peer_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("cannot open peer");
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    // The /dev/pts node behind the device link.
    std::string device_node() const { return std::filesystem::canonical(device_).string(); }

private:
    static void dangle(const std::filesystem::path& link) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(link, ec)) return;
        const auto gone = link.string() + ".gone";
        std::filesystem::remove(link, ec);
        std::filesystem::create_symlink(gone, link, ec);
    }
    static bool exists(const std::filesystem::path& p) {
        std::error_code ec;
        return std::filesystem::exists(p, ec);
    }

    std::filesystem::path device_, peer_;
    pid_t pid_ = -1;
};

}  // namespace pal::testing
