/*
 * Saves and loads the inventory as one compressed and encrypted file. Saving goes from config to
 * JSON text, to a zstd frame, to AES-GCM output, and writes the nonce in front of the result;
 * loading undoes these steps in reverse order. Both directions must agree on the nonce length, the
 * associated data and the size cap. The file is replaced in one step, and a missing file loads as
 * an empty config.
 */
#include "config/sealed_inventory.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <cerrno>
#include <memory>

#include "util/files.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal::config {
namespace {

// Lets a unique_ptr own the context, so each early error return in the stream reader frees it.
struct DCtxFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// The atomic write reports only the system's text; these are the faults of making
// the new file (open, create, rename), which the caller words as a failed create.
bool is_create_failure(const Error& e) {
    // Matches on wording because that is all the error offers. EACCES is in the list and gets the
    // caller's general message, while a full disk, ENOSPC, is not and keeps its own text.
    for (int code : {EACCES, EPERM, EROFS, ENOENT, ENOTDIR, EISDIR, ELOOP, EEXIST, EMFILE, ENFILE, ENAMETOOLONG})
        if (e.text() == errno_text(code)) return true;
    return false;
}

std::string too_large_text(std::size_t max_bytes) {
    // Whole mebibytes by integer division: 67108864 bytes prints as 64, and a cap below 1 MiB
    // would print as 0.
    return "Inventory larger than " + std::to_string(max_bytes / (1024 * 1024)) + " MiB refused";
}

}  // namespace

Result<std::string> zstd_compress(std::string_view data, int level) {
    // ZSTD_compressBound gives the worst-case size, so incompressible data still fits; the resize
    // below cuts the buffer to the bytes really written.
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
    if (ZSTD_isError(n)) return fail(ZSTD_getErrorName(n));
    out.resize(n);
    return out;
}

Result<std::string> zstd_decompress_stream(std::string_view data, std::size_t max_output) {
    // Without this check both loops would be skipped and empty input would count as a successful
    // empty result.
    if (data.empty()) return fail("zstd: empty input, expected a frame");
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx(ZSTD_createDCtx());
    if (!ctx) return fail("zstd: cannot allocate a decompression context");
    std::string out;
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // zstd's last return value: 0 means a frame is complete and fully flushed, anything else that
    // more is expected.
    std::size_t last = 0;
    // Keeps what one call produced; false once the output would pass the cap.
    auto take = [&](const ZSTD_outBuffer& ob) {
        // out never grows past max_output, so the subtraction cannot wrap. With a cap of 100 and
        // 90 bytes held, 10 more fit and 11 are refused.
        if (ob.pos > max_output - out.size()) return false;
        out.append(chunk.data(), ob.pos);
        return true;
    };
    // Runs on after a frame ends, so the next call starts the following frame if input remains.
    while (in.pos < in.size) {
        ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &ob, &in);
        if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
        if (!take(ob)) return fail(too_large_text(max_output));
    }
    // Flush what the last frame still holds.
    while (last != 0) {
        ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
        last = ZSTD_decompressStream(ctx.get(), &ob, &in);
        if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
        if (!take(ob)) return fail(too_large_text(max_output));
        // With the input used up, a call that yields nothing and still wants more can never
        // finish, so the loop must end here.
        if (ob.pos == 0 && last != 0) return fail("zstd: input ends inside a frame");
    }
    return out;
}

VoidResult save_inventory(const AppConfig& config, const fs::path& path, const DataKey& key) {
    std::string json = app_config_to_json(config);
    // Never write a file that loading would refuse.
    if (json.size() > kMaxInventoryBytes) return fail(too_large_text(kMaxInventoryBytes));
    auto compressed = zstd_compress(json, 3);
    if (!compressed) return fail(compressed.error());
    // A fresh random nonce for every save, because the data key stays the same and AES-GCM loses
    // its protection when a nonce repeats under one key.
    Nonce12 nonce{};
    random_bytes(nonce);
    auto sealed = aes_gcm_seal(key, nonce, as_bytes(*compressed), as_bytes(kInventoryAad));
    if (!sealed) return fail("Encryption failure: ", sealed.error());
    Bytes file;
    file.reserve(nonce.size() + sealed->size());
    file.insert(file.end(), nonce.begin(), nonce.end());
    file.insert(file.end(), sealed->begin(), sealed->end());
    auto written = write_file_atomic(path, file);
    if (!written) {
        if (is_create_failure(written.error())) return fail("Failed to create inventory file");
        return fail(written.error());
    }
    return {};
}

Result<AppConfig> load_inventory(const fs::path& path, const DataKey& key) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // First start has no inventory yet, which is no error; other stat failures are reported so
        // that they do not pass for an empty inventory.
        if (errno == ENOENT) return AppConfig{};
        return fail(errno_text(errno));
    }
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    if (bytes->size() < 12) return AppConfig{};
    auto all = as_bytes(*bytes);
    auto plain = aes_gcm_open(key, all.subspan(0, 12), all.subspan(12), as_bytes(kInventoryAad));
    // A failed tag check cannot tell a wrong key from altered bytes, so one message names both.
    if (!plain) return fail("Invalid key or corrupted inventory file");
    auto json = zstd_decompress_stream(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!json) return fail(json.error());
    return app_config_from_json(*json);
}

}  // namespace pal::config
