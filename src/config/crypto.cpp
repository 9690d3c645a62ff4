/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL, and turns a password and a salt
 * text into a 32-byte key with Argon2id. That key has the type both cipher functions take, so it
 * can serve to wrap another key. Each cipher call makes its own context, and no state is kept here
 * between calls except OpenSSL's error queue, which openssl_error empties. Failures come back as
 * error results.
 */
#include "config/crypto.hpp"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "util/encoding.hpp"
#include "util/uuid.hpp"

namespace pal::config {
namespace {

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

constexpr std::size_t kTagLen = 16;

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure does not
// show a stale cause. With an empty queue the text is `what` alone.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

}  // namespace

// The caller picks the nonce and must not repeat it under the same key, since GCM then loses both
// secrecy and authentication. Opening needs the same nonce and associated data, and neither is
// part of the output.
Result<Bytes> aes_gcm_seal(const Key32& key, const Nonce12& nonce, std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> aad) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("aead::Error: cannot create cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return fail(openssl_error("aead::Error: cipher init failed"));
    int len = 0;
    // A null output pointer makes OpenSSL take the input as associated data: authenticated, not
    // encrypted. It has to go in before any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail(openssl_error("aead::Error: associated data rejected"));
    // GCM does not pad, so ciphertext and plaintext have equal length: 32 bytes of plaintext give
    // 48, with the tag at offset 32.
    Bytes out(plaintext.size() + kTagLen);
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1)
        return fail(openssl_error("aead::Error: encryption failed"));
    int fin = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1)
        return fail(openssl_error("aead::Error: encryption failed"));
    // The tag exists only once the final call has succeeded, so this step cannot move up.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, out.data() + plaintext.size()) != 1)
        return fail(openssl_error("aead::Error: tag unavailable"));
    return out;
}

Result<Bytes> aes_gcm_open(const Key32& key, std::span<const std::uint8_t> nonce,
                           std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad) {
    if (nonce.size() != 12) return fail("aead::Error: nonce must be 12 bytes");
    // Nothing we seal is empty, and an empty body would leave nothing to decrypt into.
    if (sealed.size() <= kTagLen) return fail("aead::Error: no ciphertext before the tag");
    // At least 1 after the check above, so the subtraction cannot wrap; 48 sealed bytes give a
    // body of 32.
    const std::size_t body = sealed.size() - kTagLen;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(openssl_error("aead::Error: cannot create cipher context"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1)
        return fail(openssl_error("aead::Error: cipher init failed"));
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
        return fail(openssl_error("aead::Error: associated data rejected"));
    Bytes out(body);
    if (body > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) != 1)
        return fail(openssl_error("aead::Error: decryption failed"));
    // The tag is only read by OpenSSL; the cast is its API's, not a write.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                            const_cast<std::uint8_t*>(sealed.data() + body)) != 1)
        return fail(openssl_error("aead::Error: tag rejected"));
    int fin = 0;
    // Here the tag is compared. Until this succeeds the bytes in `out` are unverified, so they
    // must not be returned or used earlier. A wrong key, nonce, associated data or altered
    // ciphertext all end in this one error.
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
        ERR_clear_error();
        return fail("aead::Error: authentication failed");
    }
    return out;
}

Result<Key32> derive_key_encryption_key(std::string_view password, std::string_view salt) {
    Key32 out{};
    // Passes, memory and lanes all feed into the result: change one and the same password yields
    // another key, which no longer opens what the old one sealed.
    int rc = argon2id_hash_raw(2, 19456, 1, password.data(), password.size(), salt.data(), salt.size(), out.data(),
                               out.size());
    if (rc != ARGON2_OK) return fail(std::string("Argon2 error: ") + argon2_error_message(rc));
    return out;
}

std::string make_salt_text() {
    std::array<std::uint8_t, 16> raw{};
    random_bytes(raw);
    // 16 bytes encode to 24 characters, the last two being '=', which leaves 22.
    std::string text = base64_encode(raw);
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
}

VoidResult check_salt_text(std::string_view salt) {
    if (salt.size() < 4) return fail("Salt string is too short");
    if (salt.size() > 64) return fail("Salt string is too long");
    for (char c : salt) {
        // '=' is refused, so a salt text that kept its padding would fail here.
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                  c == '/' || c == '.' || c == '-';
        if (!ok) return fail("Salt string holds an invalid character");
    }
    return {};
}

}  // namespace pal::config
