// Connecting, checking the host key and logging in, on the owner thread in blocking mode.
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/host_checks.hpp"
#include "connection/client_core.hpp"
#include "connection/kbd_interactive.hpp"
#include "connection/known_hosts.hpp"
#include "connection/libssh_handles.hpp"
#include "util/log.hpp"

namespace pal::connection {

namespace {

constexpr const char* kLogTarget = "palisandrix::connection::ssh_client";
constexpr long kConnectTimeoutSeconds = 10;  // backstop only: the caller keeps the 5 s deadline
constexpr long kAuthTimeoutSeconds = 120;    // authentication is bounded by inactivity only

// Preferred host-key algorithms: SHA-2 RSA signatures before SHA-1, no DSA.
// libssh moves the types already in the known-hosts file for this host to the front.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
    "rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// libssh's own cipher list with AES-GCM first when the CPU has AES instructions: as
// strong as chacha20-poly1305 and much cheaper per byte, which bounds bulk transfers.
constexpr const char* kCiphersAesFirst =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";
const char* preferred_ciphers() {
    static const bool aes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
    return aes ? kCiphersAesFirst : nullptr;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace

LoginRequest::~LoginRequest() {
    if (password) wipe(*password);
}

VoidResult ClientCore::connect_and_verify(const LoginRequest& r) {
    // libssh would answer "Invalid argument in ssh_options_set" for port 0, and cut a
    // name at a NUL and connect elsewhere.
    if (r.port == 0) return fail("Invalid port: 0");
    if (auto names = config::check_names(r.hostname, r.username); !names) return fail(names.error());
    session.reset(ssh_new());
    if (!session) return fail("Could not create an SSH session");
    ssh_session s = session.get();
    bool no = false;
    unsigned int port = r.port;
    long timeout = kConnectTimeoutSeconds;
    // The user's ssh configuration must not change how we connect.
    if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOST, r.hostname.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_PORT, &port) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_USER, r.username.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, r.known_hosts_file.c_str()) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") < 0 ||
        ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) < 0 ||
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) < 0)
        return fail(error_text());
    if (const char* ciphers = preferred_ciphers()) {
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
        ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    }
    if (ssh_connect(s) != SSH_OK) return fail(error_text());
    return verify_host_key(s, r.known_hosts_file, r.hostname, r.port);
}

namespace {

// Without an auth function libssh hands a protected PEM key to OpenSSL with no
// passphrase callback, and OpenSSL's default one reads the passphrase from the
// terminal or standard input: the connect would wait there, or take the driver's
// request lines as the passphrase. Ours declines, and notes that it was asked.
int decline_passphrase(const char*, char*, size_t, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return SSH_ERROR;
}

Result<KeyPtr> load_private_key(const std::string& path) {
    ssh_key raw = nullptr;
    bool asked = false;
    int rc = ssh_pki_import_privkey_file(path.c_str(), nullptr, decline_passphrase, &asked, &raw);
    if (rc == SSH_OK) return KeyPtr(raw);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        return fail("Failed to load private key " + path + ": No such file or directory");
    if (rc == SSH_EOF) return fail("Failed to load private key " + path + ": the file cannot be read");
    if (asked) return fail("Failed to load private key " + path + ": it is protected by a passphrase");
    return fail("Failed to load private key " + path +
                ": not a valid private key, or it is protected by a passphrase");
}

constexpr int kMaxKbdRounds = 8;  // rounds of one keyboard-interactive login

VoidResult auth_result(int rc, const std::string& error_text) {
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            return {};
        case SSH_AUTH_DENIED:
        case SSH_AUTH_PARTIAL:
            return fail("Authentication failed");
        default:
            return fail(error_text);
    }
}

bool takes_password_by_kbdint_only(int methods) {
    return !(methods & SSH_AUTH_METHOD_PASSWORD) && (methods & SSH_AUTH_METHOD_INTERACTIVE);
}

std::string method_names(int methods) {
    static constexpr std::pair<int, const char*> kNames[] = {
        {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
        {SSH_AUTH_METHOD_PASSWORD, "password"},
        {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
        {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
        {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
    };
    std::string out;
    for (auto [bit, name] : kNames)
        if (methods & bit) out += (out.empty() ? "" : ", ") + std::string(name);
    return out.empty() ? "none named" : out;
}

std::vector<KbdPrompt> kbdint_prompts(ssh_session s) {
    std::vector<KbdPrompt> prompts;
    int n = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < n; ++i) {
        char echo = 0;
        const char* text = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
        prompts.push_back({text ? text : "", echo != 0});
    }
    return prompts;
}

}  // namespace

VoidResult ClientCore::log_in_with_password(const std::string& password) {
    ssh_session s = session.get();
    // The methods first, as OpenSSH's client asks: a password request to a server that
    // takes passwords only by keyboard-interactive reaches no check, and its log shows
    // a failed password login.
    int rc = ssh_userauth_none(s, nullptr);
    if (rc == SSH_AUTH_SUCCESS || rc == SSH_AUTH_ERROR || rc == SSH_AUTH_AGAIN) return auth_result(rc, error_text());
    if (!takes_password_by_kbdint_only(ssh_userauth_list(s, nullptr))) {
        rc = ssh_userauth_password(s, nullptr, password.c_str());
        // A wrong password leaves the method offered; only a refused method is taken
        // as the sign to try keyboard-interactive, so a password is never tried twice.
        if (rc != SSH_AUTH_DENIED || !takes_password_by_kbdint_only(ssh_userauth_list(s, nullptr)))
            return auth_result(rc, error_text());
    }
    log::info(kLogTarget, "The server takes passwords by keyboard-interactive only; answering its prompt");
    return keyboard_interactive(password);
}

VoidResult ClientCore::keyboard_interactive(const std::string& password) {
    ssh_session s = session.get();
    bool answered = false;
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    for (int round = 0; rc == SSH_AUTH_INFO; ++round) {
        if (round == kMaxKbdRounds) return fail("Authentication failed: the server's keyboard-interactive login does not end");
        // Rounds without prompts (instructions only, or PAM's closing round) get an
        // empty answer.
        auto prompts = kbdint_prompts(s);
        if (!prompts.empty()) {
            if (auto refused = refuse_challenge(prompts, answered)) return fail(*refused);
            if (ssh_userauth_kbdint_setanswer(s, 0, password.c_str()) < 0) return fail(error_text());
            answered = true;
        }
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    if (rc != SSH_AUTH_PARTIAL || !answered) return auth_result(rc, error_text());
    // The password was taken and the server wants a further step: name it.
    int methods = ssh_userauth_list(s, nullptr);
    if ((methods & SSH_AUTH_METHOD_INTERACTIVE) && ssh_userauth_kbdint(s, nullptr, nullptr) == SSH_AUTH_INFO) {
        auto prompts = kbdint_prompts(s);
        if (!prompts.empty()) return fail(*refuse_challenge(prompts, true));
    }
    return fail("Authentication failed: after the password the server asks for a further login method (" +
                method_names(methods) + ")");
}

VoidResult ClientCore::authenticate(LoginRequest& r) {
    ssh_session s = session.get();
    long timeout = kAuthTimeoutSeconds;
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    if (r.key_path) {
        auto key = load_private_key(*r.key_path);
        if (!key) return fail(key.error());
        return auth_result(ssh_userauth_publickey(s, nullptr, key->get()), error_text());
    }
    if (r.password) {
        auto done = log_in_with_password(*r.password);
        wipe(*r.password);
        return done;
    }
    return fail("No credentials provided");
}

}  // namespace pal::connection
