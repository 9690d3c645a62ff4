#pragma once
// tinysshd, a small SSH server packaged in Debian, for tests that must also hold
// against servers other than OpenSSH: run by tcpserver (ucspi-tcp) on a free
// 127.0.0.1 port, with server keys from tinysshd-makekey, the system's sftp-server
// for the "sftp" subsystem and key login only (an ed25519 user key).
//
//   auto* tiny = pal::testing::TinysshdServer::shared();
//   if (!tiny) GTEST_SKIP() << pal::testing::TinysshdServer::skip_reason();
//   host.port = tiny->port(); host.username = tiny->user(); host.key_path = tiny->user_key();
//
// tinysshd reads the login account's ~/.ssh/authorized_keys from its home in the
// password database. So the server runs as root in a mount namespace of its own in
// which root's home is a folder of the fixture: the machine's own home is never
// touched, and only the server and its children see the stand-in.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/sshd_fixture.hpp"

namespace pal::testing {

class TinysshdServer {
public:
    // Starts a server; nullptr (with skip_reason() set) when it cannot run here.
    static std::unique_ptr<TinysshdServer> start() {
        auto s = std::unique_ptr<TinysshdServer>(new TinysshdServer);
        if (!s->setup() || !s->launch()) return nullptr;
        return s;
    }

    // One server for the whole test program, started on first use.
    static TinysshdServer* shared() {
        static std::unique_ptr<TinysshdServer> server = start();
        return server.get();
    }

    static std::string& skip_reason() {
        static std::string reason;
        return reason;
    }

    ~TinysshdServer() { stop(); }

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::filesystem::path& user_key() const { return user_key_; }  // ed25519, no passphrase
    std::string log_text() const { return slurp(dir_.path() / "tinysshd.log"); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    TinysshdServer() = default;

    static constexpr int kNoNamespace = 126;  // the child's exit status when the mounts fail

    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    bool setup() {
        for (const char* tool : {"/usr/sbin/tinysshd", "/usr/sbin/tinysshd-makekey", "/usr/bin/tcpserver"})
            if (::access(tool, X_OK) != 0) {
                skip_reason() = std::string(tool) + " is not installed (Debian packages tinysshd and ucspi-tcp)";
                return false;
            }
        for (const char* p : {"/usr/lib/openssh/sftp-server", "/usr/lib/sftp-server"})
            if (::access(p, X_OK) == 0) {
                sftp_server_ = p;
                break;
            }
        if (sftp_server_.empty()) {
            skip_reason() = "no sftp-server for tinysshd's sftp subsystem (Debian package openssh-sftp-server)";
            return false;
        }
        // tinysshd finds authorized_keys through the account's home: only root can give
        // it a stand-in home of the test's own.
        passwd* pw = ::geteuid() == 0 ? ::getpwuid(0) : nullptr;
        if (!pw || !pw->pw_dir || std::string(pw->pw_dir).empty() || std::string(pw->pw_dir) == "/") {
            skip_reason() = "tinysshd logins need root (the server is given a home of the test's own)";
            return false;
        }
        user_ = pw->pw_name;
        real_home_ = pw->pw_dir;
        home_ = dir_.path() / "home";
        const auto keydir = dir_.path() / "keys";
        user_key_ = dir_.path() / "id_ed25519";
        if (!run("/usr/sbin/tinysshd-makekey -q '" + keydir.string() + "'") ||
            !run("ssh-keygen -q -t ed25519 -N '' -C fixture -f '" + user_key_.string() + "'")) {
            skip_reason() = "tinysshd-makekey or ssh-keygen failed";
            return false;
        }
        std::filesystem::create_directories(home_ / ".ssh");
        ::chmod(home_.c_str(), 0700);
        ::chmod((home_ / ".ssh").c_str(), 0700);
        std::filesystem::copy_file(user_key_.string() + ".pub", home_ / ".ssh" / "authorized_keys");
        ::chmod((home_ / ".ssh" / "authorized_keys").c_str(), 0600);
        port_ = free_local_port();
        return true;
    }

    bool launch() {
        // Everything the child needs is made before the fork.
        const std::string log = (dir_.path() / "tinysshd.log").string();
        const std::string port = std::to_string(port_);
        const std::string subsystem = "sftp=" + sftp_server_;
        const std::string keydir = (dir_.path() / "keys").string();
        const std::string home = home_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(home.c_str(), real_home_.c_str(), nullptr, MS_BIND, nullptr) != 0)
                ::_exit(kNoNamespace);
            ::execl("/usr/bin/tcpserver", "tcpserver", "-HRDl0", "127.0.0.1", port.c_str(), "/usr/sbin/tinysshd",
                    "-v", "-x", subsystem.c_str(), keydir.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (port_accepts(port_)) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                skip_reason() = WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace
                                    ? "tinysshd needs a mount namespace of its own here (root with CAP_SYS_ADMIN)"
                                    : "tcpserver did not start; its log: " + log_text();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        skip_reason() = "tinysshd did not start listening; its log: " + log_text();
        stop();
        return false;
    }

    TempDir dir_;
    std::string user_, sftp_server_;
    std::filesystem::path real_home_, home_, user_key_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace pal::testing
