/*
 * Creates, reads, unwraps and rewrites the file that holds the data key. load_data_key yields the
 * key at once or reports that a password is needed, and unlock_data_key then takes that password.
 * set_key_password wraps the same data key in a new envelope, so the inventory does not have to be
 * encrypted again when the password changes. Writes from this process share one mutex.
 */
#include "config/security.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "config/key_envelope.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal::config {
namespace {

constexpr std::string_view kLogTarget = "palisandrix::config::security";

// The key file is the only copy of the data key: its rewrites never overlap.
std::mutex& key_file_write_mutex() {
    static std::mutex m;
    return m;
}

VoidResult write_envelope(const fs::path& key_file, const KeyEnvelope& envelope) {
    std::string text = write_key_envelope(envelope);
    std::lock_guard g(key_file_write_mutex());
    return write_file_atomic(key_file, as_bytes(text));
}

Result<KeyStatus> status_from_envelope(const KeyEnvelope& envelope) {
    // A status without a key is how the caller learns that a password is needed; it is not an
    // error.
    if (envelope.kind == KeyEnvelope::Kind::Encrypted) return KeyStatus{};
    // Must precede the copy, which fills a fixed 32-byte array and has no bounds check of its own.
    if (envelope.key.size() != 32) return fail("Corrupted key length");
    DataKey key{};
    std::copy(envelope.key.begin(), envelope.key.end(), key.begin());
    return KeyStatus{key};
}

}  // namespace

Result<KeyStatus> load_data_key(const fs::path& key_file) {
    struct stat st {};
    if (::stat(key_file.c_str(), &st) != 0) {
        // Only a file that is truly absent leads to a new key. Making one after, say, a permission
        // error would give a key that cannot open the existing inventory.
        if (errno != ENOENT) return fail(errno_text(errno));
        DataKey key{};
        random_bytes(key);
        std::string text = write_key_envelope(KeyEnvelope::plain(key));
        bool existed = false;
        // The lambda ends the lock together with the write. The raw-key branch below takes the
        // same mutex through write_envelope, and a std::mutex locked twice by one thread would
        // hang.
        auto written = [&] {
            std::lock_guard g(key_file_write_mutex());
            return write_file_exclusive(key_file, as_bytes(text), &existed);
        }();
        if (written) return KeyStatus{key};
        // Another start made the key first: use that one, never a second key.
        if (!existed) return fail(written.error());
    }
    auto bytes = read_file(key_file);
    if (!bytes) return fail(bytes.error());
    // The raw form has no marker and is known by its size alone. It is rewritten as a Plain
    // envelope straight away, and a failed rewrite fails the load.
    if (bytes->size() == 32) {
        DataKey key{};
        std::copy(bytes->begin(), bytes->end(), key.begin());
        if (auto w = write_envelope(key_file, KeyEnvelope::plain(key)); !w) return fail(w.error());
        return KeyStatus{key};
    }
    auto envelope = read_key_envelope(*bytes);
    if (!envelope) return fail("Invalid key file format");
    return status_from_envelope(*envelope);
}

// Understands envelopes only; load_data_key is what converts a raw key file into one.
Result<DataKey> unlock_data_key(const fs::path& key_file, std::string_view password) {
    auto bytes = read_file(key_file);
    if (!bytes) return fail(bytes.error());
    auto envelope = read_key_envelope(*bytes);
    if (!envelope) return fail(envelope.error());
    // Nothing is wrapped in this case, so the password is ignored and any text succeeds.
    if (envelope->kind == KeyEnvelope::Kind::Plain) {
        auto status = status_from_envelope(*envelope);
        if (!status) return fail(status.error());
        return *status->key;
    }
    if (auto ok = check_salt_text(envelope->salt); !ok) return fail(ok.error());
    auto kek = derive_key_encryption_key(password, envelope->salt);
    if (!kek) return fail(kek.error());
    if (envelope->nonce.size() != 12) return fail("Invalid nonce length");
    // The associated data must be the same as in set_key_password, or even the right password
    // would be refused.
    auto plain = aes_gcm_open(*kek, envelope->nonce, envelope->ciphertext, as_bytes(kKeyFileAad));
    // The password is never compared with anything: a wrong one derives a different wrapping key
    // and the tag check fails. A damaged ciphertext ends in the same message.
    if (!plain) return fail("Invalid Password");
    if (plain->size() != 32) return fail("Corrupted key length");
    DataKey key{};
    std::copy(plain->begin(), plain->end(), key.begin());
    return key;
}

// The caller must pass the data key the inventory is sealed with, as the file's former key is
// replaced without being compared.
VoidResult set_key_password(const fs::path& key_file, const DataKey& key,
                            const std::optional<std::string>& new_password) {
    KeyEnvelope envelope;
    if (!new_password) {
        log::info(kLogTarget, "Master Password Removed: Plain");
        envelope = KeyEnvelope::plain(key);
    } else if (trim_unicode(*new_password).empty()) {
        // Trimming only decides whether the password is blank. Otherwise it is used as typed, so
        // outer spaces count and must be given again at unlock.
        log::info(kLogTarget, "Master Password Set: None (Plain)");
        envelope = KeyEnvelope::plain(key);
    } else {
        log::info(kLogTarget, "Master Password Set: Encrypted");
        // Salt and nonce are new on each change, so setting the same password twice gives
        // different envelopes.
        std::string salt = make_salt_text();
        auto kek = derive_key_encryption_key(*new_password, salt);
        if (!kek) return fail(kek.error());
        Nonce12 nonce{};
        random_bytes(nonce);
        auto sealed = aes_gcm_seal(*kek, nonce, key, as_bytes(kKeyFileAad));
        if (!sealed) return fail(sealed.error());
        envelope.kind = KeyEnvelope::Kind::Encrypted;
        envelope.salt = std::move(salt);
        envelope.nonce.assign(nonce.begin(), nonce.end());
        envelope.ciphertext = std::move(*sealed);
    }
    return write_envelope(key_file, envelope);
}

bool key_file_is_encrypted(const fs::path& key_file) {
    struct stat st {};
    if (::stat(key_file.c_str(), &st) != 0) return false;
    // A raw key has exactly this size, so it is answered without reading the file.
    if (st.st_size == 32) return false;
    auto bytes = read_file(key_file);
    if (!bytes) return false;
    auto envelope = read_key_envelope(*bytes);
    return envelope && envelope->kind == KeyEnvelope::Kind::Encrypted;
}

}  // namespace pal::config
