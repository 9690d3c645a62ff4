// Connection and authentication against a real OpenSSH server: method rules, error
// texts, progress lines, the connect deadline, host-key trust and exec.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <fstream>

#include "connection/kbd_interactive.hpp"
#include "connection/ssh_connection.hpp"
#include "ssh_test_env.hpp"

namespace pal::testing {
namespace {

using connection::SshConnection;

// Holds a reference to the connection, so assigning an error to `result` lets go of it while the
// captured text stays.
struct ConnectOutcome {
    Result<std::shared_ptr<SshConnection>> result;
    std::string stdout_text;
};

// gtest captures the standard output of the whole process and allows one capture at a time. The
// connect therefore has to finish before the text is fetched, which also ends the capture for the
// next call.
ConnectOutcome connect_capturing(const config::HostConfig& h, const std::filesystem::path& known_hosts) {
    ::testing::internal::CaptureStdout();
    auto r = SshConnection::connect(h, known_hosts);
    return {std::move(r), ::testing::internal::GetCapturedStdout()};
}

// The three lines mark how far a connect came: the first alone means it ended before the handshake
// was accepted, the first two mean that it ended at authentication.
std::string line1(std::uint16_t port) { return "[SSH] Connecting to 127.0.0.1:" + std::to_string(port) + "\n"; }
std::string line2(const std::string& user) { return "[SSH] Handshake complete. Authenticating user '" + user + "'...\n"; }
const std::string kLine3 = "[SSH] Authentication successful.\n";

struct AuthCase {
    const char* name;
    bool needs_password_user;
    // Changes a host that starts out with the server's address and a working key.
    std::function<void(config::HostConfig&, const SshdServer&)> shape;
    std::string error_contains;  // empty: success
    // When false, the server's log is searched to show that no password was tried.
    bool password_attempt_allowed;
};

TEST(SshConnect, AuthenticationMethodsErrorsAndProgressLines) {
    PAL_REQUIRE_SSHD(sshd);
    TempDir data;
    const std::vector<AuthCase> cases = {
        {"key file", false, [](auto&, auto&) {}, "", false},
        {"key wins over password; missing key file is not answered by the password", false,
         [](auto& h, auto& s) {
             // The path stays set but names no file. The error has to be about the file, and the
             // password set beside it must not reach the server.
             h.key_path = (s.dir() / "no-such-key").string();
             h.password = password_user_password();
         },
         "No such file or directory", false},
        {"key protected by a passphrase", false,
         [](auto& h, auto& s) { h.key_path = s.encrypted_user_key().string(); }, "protected by a passphrase", false},
        {"key not authorized", false, [](auto& h, auto& s) { h.key_path = s.unauthorized_key().string(); },
         "Authentication failed", false},
        {"no credentials", false, [](auto& h, auto&) { h.key_path.reset(); }, "No credentials provided", false},
        {"password", true,
         [](auto& h, auto&) {
             // A key path wins over a password, so it has to go before the password is used.
             h.key_path.reset();
             h.username = kPasswordUser;
             h.password = password_user_password();
         },
         "", true},
        {"wrong password", true,
         [](auto& h, auto&) {
             h.key_path.reset();
             h.username = kPasswordUser;
             h.password = "not-the-password";
         },
         "Authentication failed", true},
        {"empty password is sent", true,
         [](auto& h, auto&) {
             h.key_path.reset();
             h.username = kPasswordUser;
             // An empty password still counts as a credential: the server's refusal is expected
             // here, not "No credentials provided".
             h.password = "";
         },
         "Authentication failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // GTEST_SKIP would end the whole test, key cases included, so only this case is passed
        // over.
        if (c.needs_password_user && !sshd->password_user_available()) {
            std::cout << "[  SKIPPED ] case '" << c.name << "': " << password_user_skip_reason() << "\n";
            continue;
        }
        auto h = key_host(*sshd);
        c.shape(h, *sshd);
        // The server is shared, so the mark limits the later search to what this case caused.
        auto mark = sshd->log_mark();
        auto out = connect_capturing(h, connection::known_hosts_path(data.path()));
        // Failures are expected to print both lines too, even with no credentials or a missing key
        // file: those are reported only after the handshake.
        std::string expected_lines = line1(sshd->port()) + line2(h.username);
        if (c.error_contains.empty()) {
            ASSERT_TRUE(out.result) << out.result.error().text();
            EXPECT_EQ(out.stdout_text, expected_lines + kLine3);
            EXPECT_EQ((*out.result)->host_id(), h.id);
            EXPECT_TRUE((*out.result)->is_alive());
        } else {
            ASSERT_FALSE(out.result);
            EXPECT_NE(out.result.error().text().find(c.error_contains), std::string::npos) << out.result.error().text();
            EXPECT_EQ(out.stdout_text, expected_lines);
        }
        if (!c.password_attempt_allowed) {
            out.result = fail("dropped");  // let the server finish logging this connection
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Finding nothing means something only once the log is complete, hence the drop and
            // the wait above.
            EXPECT_EQ(sshd->log_since(mark).find("method password"), std::string::npos);
        }
    }
}

struct KbdCase {
    const char* name;
    const char* extra_config;  // besides taking passwords only by keyboard-interactive
    const char* pam_config;    // a PAM stack of the server's own; "" for the system's
    const char* password;
    std::string error;         // empty: success
};

TEST(SshConnect, PasswordIsAnsweredToASingleHiddenKeyboardInteractivePrompt) {
    // A hardened server: passwords only through keyboard-interactive, which PAM asks.
    const char* kbd_only = "PasswordAuthentication no\nKbdInteractiveAuthentication yes\n";
    const std::vector<KbdCase> cases = {
        {"right password", "", "", password_user_password().c_str(), ""},
        {"wrong password", "", "", "not-the-password", "Authentication failed"},
        // A second factor: PAM asks a further question once the password is right.
        {"a second prompt after the password", "",
         "auth required pam_unix.so\nauth required pam_stress.so\n"
         "account required pam_permit.so\nsession required pam_permit.so\n",
         password_user_password().c_str(),
         "Authentication failed: after the password the server asks for \"STRESS Password:\", which the saved "
         "password cannot answer"},
        // Two keyboard-interactive steps: the second asks again after the first took it.
        {"a further step after the password", "AuthenticationMethods keyboard-interactive,keyboard-interactive\n", "",
         password_user_password().c_str(),
         "Authentication failed: after the password the server asks for \"Password:\", which the saved "
         "password cannot answer"},
    };
    TempDir data;
    LogCapture logs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SshdServer::Options o;
        o.extra_config = std::string(kbd_only) + c.extra_config;
        o.pam_config = c.pam_config;
        // The settings differ from case to case, so each one gets a server of its own instead of
        // the shared one.
        auto sshd = SshdServer::start(o);
        if (!sshd) GTEST_SKIP() << SshdServer::skip_reason();
        PAL_REQUIRE_PASSWORD_USER(sshd);
        auto h = key_host(*sshd);
        h.key_path.reset();
        h.username = kPasswordUser;
        h.password = c.password;
        auto out = connect_capturing(h, connection::known_hosts_path(data.path()));
        if (c.error.empty()) {
            ASSERT_TRUE(out.result) << out.result.error().text();
            EXPECT_EQ(out.stdout_text, line1(sshd->port()) + line2(h.username) + kLine3);
            // Runs a command to show that the login is usable and belongs to the password user.
            // The newline that `id` prints is part of the result.
            auto who = (*out.result)->exec("id -un", std::chrono::seconds(15));
            EXPECT_EQ(who.value_or("?"), std::string(kPasswordUser) + "\n");
        } else {
            ASSERT_FALSE(out.result);
            // The whole text is compared, because it must quote the very prompt that could not be
            // answered.
            EXPECT_EQ(out.result.error().text(), c.error);
        }
        out.result = fail("dropped");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto server_log = sshd->log_text();
        // The methods are asked for first: no password request for the server to refuse.
        EXPECT_EQ(server_log.find("method password"), std::string::npos) << server_log;
        // Also shows that the log does record methods, without which the search before it would
        // prove nothing.
        EXPECT_NE(server_log.find("method keyboard-interactive"), std::string::npos) << server_log;
        EXPECT_EQ(server_log.find(c.password), std::string::npos);
    }
    // Runs after the last case, so every password is looked for in the lines logged during all the
    // cases.
    for (const auto& c : cases)
        for (const auto& line : logs.lines()) EXPECT_EQ(line.find(c.password), std::string::npos) << line;
}

TEST(SshConnect, KeyboardInteractiveChallengesBeyondOnePasswordNameThePrompts) {
    // OpenSSH's PAM prompts come one per round, hidden; these shapes come from other
    // servers and are not reachable with it.
    using connection::KbdPrompt;
    // No value means that the password may be given as the answer. The last argument tells whether
    // it has been given already.
    EXPECT_EQ(connection::refuse_challenge({{"Password: ", false}}, false), std::nullopt);
    // The flag beside a prompt says that typing is shown. That alone rules the password out, even
    // for a single prompt.
    EXPECT_EQ(connection::refuse_challenge({{"Username: ", true}}, false),
              "Authentication failed: the server asks for \"Username:\" (shown as typed); the saved password "
              "answers only a single hidden password prompt");
    // Two prompts are refused together although the first one looks like a password prompt. Each
    // is quoted without its trailing space.
    EXPECT_EQ(connection::refuse_challenge({{"Password: ", false}, {"Verification code: ", false}}, false),
              "Authentication failed: the server asks for \"Password:\", \"Verification code:\"; the saved "
              "password answers only a single hidden password prompt");
    // The prompt is the server's text, so it is cleaned before it is shown: the escape byte 1b
    // becomes a space and the invalid byte ff becomes U+FFFD (ef bf bd). With true as the last
    // argument the message begins "after the password".
    EXPECT_EQ(connection::refuse_challenge({{"Code\x1b[2J\xff: ", false}}, true),
              "Authentication failed: after the password the server asks for \"Code [2J\xEF\xBF\xBD:\", which "
              "the saved password cannot answer");
}

TEST(SshConnect, ListenerWithoutBannerTimesOutAfterFiveSeconds) {
    // Nothing ever accepts on this socket. The kernel still completes the TCP connection from the
    // listen queue, so the client gets through and then waits for a banner that does not come.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // The port stays zero, which lets the kernel pick a free one; getsockname reads it back below.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

    config::HostConfig h;
    h.hostname = "127.0.0.1";
    // The socket address holds the port in network byte order.
    h.port = ntohs(a.sin_port);
    h.username = "nobody";
    h.password = "x";
    TempDir data;
    auto start = std::chrono::steady_clock::now();
    auto out = connect_capturing(h, connection::known_hosts_path(data.path()));
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().text(), "TCP/SSH Connect timed out");
    EXPECT_EQ(out.stdout_text, line1(h.port));
    // Five seconds with some play: 200 ms below for an early timer and 1.5 s above for a busy
    // machine.
    EXPECT_GE(took, std::chrono::milliseconds(4800));
    EXPECT_LT(took, std::chrono::milliseconds(6500));
}

TEST(SshConnect, HostKeyTrustedOnFirstUseAndChangedKeyRefusedBeforeAuthentication) {
    // A server of its own, since the host key is replaced below and the shared one's must stay as
    // other tests know it.
    auto sshd = SshdServer::start();
    if (!sshd) GTEST_SKIP() << SshdServer::skip_reason();
    TempDir data;
    auto known = connection::known_hosts_path(data.path());
    auto h = key_host(*sshd);

    auto first = connect_capturing(h, known);
    ASSERT_TRUE(first.result) << first.result.error().text();
    std::ifstream f(known);
    std::string entry;
    std::getline(f, entry);
    // rfind from position 0 finds a match only at the start, so this checks the prefix and leaves
    // the key itself open.
    EXPECT_EQ(entry.rfind("[127.0.0.1]:" + std::to_string(sshd->port()) + " ssh-ed25519 ", 0), 0u) << entry;
    struct stat st{};
    ASSERT_EQ(::stat(known.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // `h` and the stored entry both carry the port, so the second connect meets the old entry only
    // if the server keeps its port.
    ASSERT_TRUE(sshd->restart_with_new_host_key());
    // Taken after the restart, so the first connect's successful login is not in the part searched
    // below.
    auto mark = sshd->log_mark();
    auto second = connect_capturing(h, known);
    ASSERT_FALSE(second.result);
    const auto& text = second.result.error().text();
    // The message has to give a key fingerprint and the path of the file that holds the old entry.
    EXPECT_NE(text.find("SHA256:"), std::string::npos) << text;
    EXPECT_NE(text.find(known.string()), std::string::npos) << text;
    EXPECT_EQ(second.stdout_text, line1(sshd->port()));  // no "Authenticating" line
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Not even the user name may have been sent to a server whose key does not match.
    EXPECT_EQ(sshd->log_since(mark).find("userauth-request"), std::string::npos) << sshd->log_since(mark);
}

TEST(SshConnect, KnownKeyTypeIsPreferredOverTheDefaultOrder) {
    // The server has ed25519 (our first choice) and ECDSA keys; we have only
    // accepted its ECDSA key before, so that is the one to negotiate.
    SshdServer::Options o;
    o.host_key_types = {"ed25519", "ecdsa"};
    auto sshd = SshdServer::start(o);
    if (!sshd) GTEST_SKIP() << SshdServer::skip_reason();
    TempDir data;
    auto known = connection::known_hosts_path(data.path());
    {
        // A .pub file holds type, key and comment. Reading two words leaves the comment out, and
        // the closing brace flushes and closes the new file before the connect reads it.
        std::ifstream pub(sshd->dir() / "host_ecdsa.pub");
        std::string type, blob;
        pub >> type >> blob;
        std::ofstream k(known);
        k << "[127.0.0.1]:" << sshd->port() << " " << type << " " << blob << "\n";
    }
    auto out = connect_capturing(key_host(*sshd), known);
    EXPECT_TRUE(out.result) << out.result.error().text();
}

TEST(SshConnect, ExecCollectsStandardOutputOnly) {
    PAL_REQUIRE_SSHD(sshd);
    TempDir data;
    auto out = connect_capturing(key_host(*sshd), connection::known_hosts_path(data.path()));
    ASSERT_TRUE(out.result) << out.result.error().text();
    // Refers into `out`, which must therefore outlive the threads started below.
    auto& conn = **out.result;
    // The pieces around the error output must come back joined, as "out more".
    auto r = conn.exec("printf out; printf err >&2; printf ' more'", std::chrono::seconds(15));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "out more");
    auto only_err = conn.exec("echo oops >&2", std::chrono::seconds(15));
    ASSERT_TRUE(only_err);
    // A command that prints nothing to standard output is a success with an empty text, not an
    // error.
    EXPECT_EQ(*only_err, "");
    // The limit of 300 ms runs out long before the sleep does. The connection has to survive this,
    // as the commands below run on it.
    auto slow = conn.exec("sleep 5", std::chrono::milliseconds(300));
    ASSERT_FALSE(slow);
    // Many channels at once on one connection.
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // Eight stay under the server's limit of 10 sessions per connection, even if the timed-out
    // sleep still holds one: 8 + 1 = 9.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // Each thread expects its own number back, so answers mixed up between channels would
            // lower the count.
            auto v = conn.exec("echo " + std::to_string(i), std::chrono::seconds(15));
            if (v && *v == std::to_string(i) + "\n") ++ok;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 8);
}

}  // namespace
}  // namespace pal::testing
