#pragma once
// A real OpenSSH server for tests: /usr/sbin/sshd on a free 127.0.0.1 port with its
// own generated host key, user keys, authorized_keys and sshd_config in a private
// temporary folder, running as the current user's account (as root when we are root,
// with PAM so the local account "palitest" can log in by password while a test run
// holds it: see password_user_password()).
//
//   auto* sshd = pal::testing::SshdServer::shared();     // one per test program
//   if (!sshd) GTEST_SKIP() << pal::testing::SshdServer::skip_reason();
//   host.hostname = "127.0.0.1"; host.port = sshd->port();
//   host.username = sshd->user(); host.key_path = sshd->user_key().string();
//
// log_text() holds the server's log (LogLevel DEBUG1, so every authentication
// attempt shows as "userauth-request").
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.hpp"

namespace pal::testing {

// The account that password tests log in as. scripts/test.sh (as root) opens it for
// its run with a password made at random, kept in a file only root reads.
inline constexpr const char* kPasswordUser = "palitest";
inline constexpr const char* kPasswordUserPasswordFile = "/run/palisandrix-tests/palitest.password";

// That password; empty where no run holds the account (or we may not read the file).
// Read without a stream buffer and the read buffer wiped, so that the returned string
// is the test program's only copy (memory scans for the password skip just it).
inline const std::string& password_user_password() {
    static const std::string password = [] {
        char buf[256];
        std::string line;
        int fd = ::open(kPasswordUserPasswordFile, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return line;
        ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
        std::size_t end = 0;
        while (end < len && buf[end] != '\n' && buf[end] != '\r') ++end;
        line.assign(buf, end);
        ::explicit_bzero(buf, sizeof buf);
        return line;
    }();
    return password;
}

inline std::string password_user_skip_reason() {
    return std::string("password login needs root, the local account ") + kPasswordUser + " and its password in " +
           kPasswordUserPasswordFile + " (scripts/test.sh opens them for its run)";
}
inline constexpr const char* kEncryptedKeyPassphrase = "fixture-key-passphrase";

// A port that was free a moment ago on 127.0.0.1.
inline std::uint16_t free_local_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool port_accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

struct SshdOptions {
    std::vector<std::string> host_key_types{"ed25519"};
    // The command of the "Subsystem sftp" line; empty leaves the line out (no SFTP).
    std::string sftp_subsystem = "internal-sftp";
    // sshd_config lines put before the fixture's own: sshd keeps a keyword's first value.
    std::string extra_config;
    // As root: the PAM stack of a service of the server's own (sshd names its PAM
    // service after the name it was started by), written to /etc/pam.d while it lives.
    std::string pam_config;
};

class SshdServer {
public:
    using Options = SshdOptions;

    // Starts a server; nullptr (with skip_reason() set) when sshd cannot run here.
    static std::unique_ptr<SshdServer> start(Options options = {}) {
        auto s = std::unique_ptr<SshdServer>(new SshdServer(std::move(options)));
        if (!s->setup() || !s->launch()) return nullptr;
        return s;
    }

    // One server for the whole test program, started on first use.
    static SshdServer* shared() {
        static std::unique_ptr<SshdServer> server = start();
        return server.get();
    }

    static std::string& skip_reason() {
        static std::string reason;
        return reason;
    }

    ~SshdServer() {
        stop();
        if (!pam_file_.empty()) std::filesystem::remove(pam_file_);
    }

    std::uint16_t port() const { return port_; }
    const std::string& user() const { return user_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const std::filesystem::path& user_key() const { return user_key_; }            // ed25519, no passphrase
    const std::filesystem::path& encrypted_user_key() const { return enc_key_; }   // kEncryptedKeyPassphrase
    const std::filesystem::path& unauthorized_key() const { return other_key_; }   // not in authorized_keys
    std::filesystem::path log_path() const { return dir_.path() / "sshd.log"; }

    std::string log_text() const { return slurp(log_path()); }
    // Log size now; pass it to log_since() to see only what came later.
    std::size_t log_mark() const { return log_text().size(); }
    std::string log_since(std::size_t mark) const {
        auto t = log_text();
        return mark < t.size() ? t.substr(mark) : std::string();
    }

    // Password logins need the local test account, its password and a root server with PAM.
    bool password_user_available() const {
        return ::geteuid() == 0 && ::getpwnam(kPasswordUser) != nullptr && !password_user_password().empty();
    }

    // Stops the server, gives it new host keys and starts it again on the same port.
    bool restart_with_new_host_key() {
        stop();
        for (const auto& t : options_.host_key_types) {
            auto p = dir_.path() / ("host_" + t);
            std::filesystem::remove(p);
            std::filesystem::remove(p.string() + ".pub");
            if (!keygen(t, p, "")) return false;
        }
        return launch();
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    explicit SshdServer(Options o) : options_(std::move(o)) {}

    static bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

    static bool keygen(const std::string& type, const std::filesystem::path& path, const std::string& passphrase) {
        return run("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C fixture -f '" + path.string() + "'");
    }

    bool setup() {
        if (::access("/usr/sbin/sshd", X_OK) != 0) {
            skip_reason() = "OpenSSH server (/usr/sbin/sshd) is not installed";
            return false;
        }
        if (passwd* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
        if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // privilege separation folder
        for (const auto& t : options_.host_key_types)
            if (!keygen(t, dir_.path() / ("host_" + t), "")) {
                skip_reason() = "ssh-keygen failed";
                return false;
            }
        user_key_ = dir_.path() / "id_ed25519";
        enc_key_ = dir_.path() / "id_ed25519_encrypted";
        other_key_ = dir_.path() / "id_ed25519_other";
        if (!keygen("ed25519", user_key_, "") || !keygen("ed25519", enc_key_, kEncryptedKeyPassphrase) ||
            !keygen("ed25519", other_key_, "")) {
            skip_reason() = "ssh-keygen failed";
            return false;
        }
        {
            std::ofstream ak(dir_.path() / "authorized_keys");
            for (const auto& k : {user_key_, enc_key_}) {
                std::ifstream pub(k.string() + ".pub");
                ak << pub.rdbuf() << "\n";
            }
        }
        if (!options_.pam_config.empty()) {
            if (::geteuid() != 0) {
                skip_reason() = "a PAM service of the test's own needs root";
                return false;
            }
            static int count = 0;
            std::string service = "palisandrix-test-sshd-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
            pam_file_ = std::filesystem::path("/etc/pam.d") / service;
            std::ofstream(pam_file_) << options_.pam_config;
            program_ = dir_.path() / service;
            std::filesystem::create_symlink("/usr/sbin/sshd", program_);
        }
        port_ = free_local_port();
        std::ofstream cfg(dir_.path() / "sshd_config");
        cfg << options_.extra_config << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
        for (const auto& t : options_.host_key_types) cfg << "HostKey " << (dir_.path() / ("host_" + t)).string() << "\n";
        cfg << "PidFile " << (dir_.path() / "sshd.pid").string() << "\n"
            << "AuthorizedKeysFile " << (dir_.path() / "authorized_keys").string() << "\n"
            << "StrictModes no\n"
            << "UsePAM " << (::geteuid() == 0 ? "yes" : "no") << "\n"
            << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
            << "PermitRootLogin yes\nPermitEmptyPasswords no\n"
            << (options_.sftp_subsystem.empty() ? std::string() : "Subsystem sftp " + options_.sftp_subsystem + "\n")
            << "LogLevel DEBUG1\nMaxStartups 50\n"
            // A login shell that runs `pyenv init` (root's ~/.bashrc on our machines)
            // rehashes under a lock; concurrent test logins would queue on it for up
            // to a minute each, so a contended rehash gives up at once instead.
            << "SetEnv PYENV_REHASH_TIMEOUT=0\n";
        return true;
    }

    bool launch() {
        pid_ = ::fork();
        if (pid_ == 0) {
            int log = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(log, 2);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            std::string cfg = (dir_.path() / "sshd_config").string();
            ::execl(program_.c_str(), program_.c_str(), "-D", "-e", "-f", cfg.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (port_accepts(port_)) return true;
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        skip_reason() = "sshd did not start; its log: " + log_text();
        stop();
        return false;
    }

    Options options_;
    TempDir dir_;
    std::string user_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    std::filesystem::path user_key_, enc_key_, other_key_;
    std::filesystem::path program_ = "/usr/sbin/sshd", pam_file_;
};

}  // namespace pal::testing
