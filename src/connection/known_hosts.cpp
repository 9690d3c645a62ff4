/*
 * Decides whether a server's host key is accepted, by hashing it for messages and then asking
 * libssh how it compares with the stored entries. A match passes, a conflict is refused, and an
 * unseen host is accepted only once its entry has been written. One mutex covers the lookup and
 * the write.
 */
#include "connection/known_hosts.hpp"

#include <mutex>

#include "connection/libssh_handles.hpp"
#include "util/files.hpp"

namespace pal::connection {
namespace {

// Two connects may learn new hosts at the same time; each rewrite must see the other's line.
std::mutex g_file_mutex;

// A port other than 22 gives the bracketed form OpenSSH uses in known-hosts files, such as
// [host]:2222, so the user can find the entry.
std::string host_label(const std::string& hostname, std::uint16_t port) {
    if (port == 22) return hostname;
    return "[" + hostname + "]:" + std::to_string(port);
}

Result<std::string> sha256_fingerprint(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK)
        return fail("Could not hash the server's host key");
    SshCharPtr text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len));
    // The text is a separate allocation, so the hash can be released before either return.
    ssh_clean_pubkey_hash(&hash);
    if (!text) return fail("Could not hash the server's host key");
    return std::string(text.get());
}

VoidResult append_entry(ssh_session session, const std::filesystem::path& file) {
    char* raw = nullptr;
    if (ssh_session_export_known_hosts_entry(session, &raw) != SSH_OK)
        return fail("Could not record the host key: ", Error(ssh_get_error(session)));
    SshCharPtr entry(raw);
    std::string content;
    if (std::filesystem::exists(file)) {
        auto old = read_file(file);
        if (!old) return fail("Could not read " + file.string() + ": ", old.error());
        content = std::move(*old);
        // Without this newline the new entry would join an unfinished last line and spoil both.
        if (!content.empty() && content.back() != '\n') content += '\n';
    }
    content += entry.get();
    if (content.back() != '\n') content += '\n';
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    if (auto w = write_file_atomic(file, bytes); !w)
        return fail("Could not write " + file.string() + ": ", w.error());
    return {};
}

}  // namespace

VoidResult verify_host_key(ssh_session session, const std::filesystem::path& known_hosts_file,
                           const std::string& hostname, std::uint16_t port) {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session, &raw) != SSH_OK) return fail(ssh_get_error(session));
    KeyPtr key(raw);
    auto fingerprint = sha256_fingerprint(key.get());
    if (!fingerprint) return fail(fingerprint.error());

    // Held from lookup to write, so a second first-time connect to the same host finds the entry
    // instead of adding a duplicate.
    std::lock_guard g(g_file_mutex);
    // libssh looks in the files configured on the session, not in known_hosts_file, so the caller
    // must point both at the same file.
    switch (ssh_session_is_known_server(session)) {
        case SSH_KNOWN_HOSTS_OK:
            return {};
        case SSH_KNOWN_HOSTS_CHANGED:
        // The host is stored with a different key type; accepting it as new would bypass the
        // stored key.
        case SSH_KNOWN_HOSTS_OTHER:
            return fail("Host key verification failed: " + host_label(hostname, port) + " presented the key " +
                        *fingerprint + ", which differs from the key stored for it in " +
                        known_hosts_file.string() +
                        ". Refusing to connect; remove the old entry from that file if the change is expected.");
        // Either the file does not exist yet or it has no entry for this host.
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            return append_entry(session, known_hosts_file);
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            return fail(ssh_get_error(session));
    }
}

}  // namespace pal::connection
