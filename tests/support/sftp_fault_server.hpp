#pragma once
// A second OpenSSH server whose SFTP subsystem is the fault wrapper
// (sftp_fault_wrapper.py beside this file, whose header lists every knob), for the
// error paths of the SFTP commands:
//
//   auto* faults = pal::testing::SftpFaultServer::shared();
//   if (!faults) GTEST_SKIP() << pal::testing::SshdServer::skip_reason();
//   faults->set_rules(R"([{"op": "MKDIR", "action": "refuse", "status": 3}])");
//   config::HostConfig host = faults->login_host();   // save it, use its id
//   faults->give_to_login_user(folder);               // files the session may touch
//   faults->clear();   // back to passing everything through
//
// Rules are read by the wrapper on every request, so they apply to sessions already
// started. Also: a server without any SFTP subsystem, for refusal tests.
//
// sshd starts a subsystem through the login user's shell. As root that is bash, which
// reads ~/.bashrc first (slow on a busy machine, and not ours to change), so when we
// are root the login user is the test account "palitest" (/bin/sh, opened by
// scripts/test.sh for its run) with the fixture's key; otherwise it is the current user.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "config/models.hpp"
#include "support/sshd_fixture.hpp"
#include "util/uuid.hpp"

namespace pal::testing {

class SftpFaultServer {
public:
    // An absolute path from the build: sshd runs the wrapper from the test user's home,
    // and __FILE__ is relative when the compiler is handed relative paths (ccache).
    static std::filesystem::path wrapper_path() {
        return std::filesystem::path(PAL_TEST_SUPPORT_DIR) / "sftp_fault_wrapper.py";
    }

    // One per test program, started on first use; nullptr when sshd cannot run here.
    static SftpFaultServer* shared() {
        static std::unique_ptr<SftpFaultServer> s = start();
        return s.get();
    }

    static std::unique_ptr<SftpFaultServer> start() {
        if (::access("/usr/lib/openssh/sftp-server", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
            SshdServer::skip_reason() = "the fault wrapper needs /usr/lib/openssh/sftp-server and /usr/bin/python3";
            return nullptr;
        }
        auto s = std::unique_ptr<SftpFaultServer>(new SftpFaultServer);
        SshdOptions o;
        o.sftp_subsystem = "/usr/bin/python3 " + wrapper_path().string() + " " + s->control_path().string();
        s->server_ = SshdServer::start(o);
        if (!s->server_) return nullptr;
        // sshd reads authorized_keys as the login user; the private keys stay 0600.
        std::filesystem::permissions(s->server_->dir(), std::filesystem::perms(0755));
        std::filesystem::permissions(s->server_->dir() / "authorized_keys", std::filesystem::perms(0644));
        return s;
    }

    SshdServer& server() { return *server_; }

    // Who logs in here: see the note at the top.
    std::string login_user() const { return server_->password_user_available() ? kPasswordUser : server_->user(); }

    // A saved-host record (fresh id) for this server, key login as login_user().
    config::HostConfig login_host() const {
        config::HostConfig h;
        h.id = Uuid::random_v4();
        h.name = "fault server";
        h.hostname = "127.0.0.1";
        h.port = server_->port();
        h.username = login_user();
        h.key_path = server_->user_key().string();
        return h;
    }

    // Hands `path` (and everything below it) to the login user.
    void give_to_login_user(const std::filesystem::path& path) const {
        passwd* pw = ::getpwnam(login_user().c_str());
        if (!pw || ::geteuid() != 0) return;
        ::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            ::lchown(it->path().c_str(), pw->pw_uid, pw->pw_gid);
    }

    // The "rules" list (JSON text); `extra` adds further top-level keys, e.g.
    // R"("hide_extensions": ["limits@openssh.com"])".
    void set_rules(std::string_view rules_json, std::string_view extra = {}) {
        std::string text = "{\"rules\": " + std::string(rules_json);
        if (!extra.empty()) text += ", " + std::string(extra);
        text += "}";
        write_control(text);
    }
    void clear() { write_control("{}"); }
    // The file the wrapper appends one "OP path" line per request to, once named by
    // the "log" key (writable by the login user).
    std::filesystem::path log_path() const { return dir_.path() / "requests.log"; }
    std::filesystem::path control_path() const { return dir_.path() / "control.json"; }

private:
    SftpFaultServer() {
        // Readable by a password account logging in here too.
        std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
        std::ofstream(log_path()).flush();
        std::filesystem::permissions(log_path(), std::filesystem::perms(0666));
        clear();
    }

    void write_control(const std::string& text) {
        // Written beside and renamed over, so the wrapper never reads half a file.
        auto tmp = dir_.path() / "control.json.tmp";
        {
            std::ofstream f(tmp);
            f << text;
        }
        std::filesystem::permissions(tmp, std::filesystem::perms(0644));
        std::filesystem::rename(tmp, control_path());
    }

    TempDir dir_;
    std::unique_ptr<SshdServer> server_;
};

// A server with no SFTP subsystem at all: every start is refused.
inline SshdServer* no_sftp_server() {
    static std::unique_ptr<SshdServer> s = [] {
        SshdOptions o;
        o.sftp_subsystem = "";
        return SshdServer::start(o);
    }();
    return s.get();
}

}  // namespace pal::testing
