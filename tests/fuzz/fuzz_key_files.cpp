// The files of the data folder as they lie on disk: the key file (its envelope read,
// then loaded, then a wrapped key opened) and the sealed inventory, once as the bytes
// given and once sealed under the right key, so decompression and the JSON reader are
// reached as well.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

#include "config/crypto.hpp"
#include "config/key_envelope.hpp"
#include "config/sealed_inventory.hpp"
#include "config/security.hpp"
#include "fuzz_check.hpp"

using namespace pal;
using namespace pal::config;
namespace fs = std::filesystem;

namespace {

// A private folder for the files, removed when the process ends.
struct ScratchDir {
    fs::path path = fs::temp_directory_path() / ("pal-fuzz-" + std::to_string(::getpid()));
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& scratch_dir() {
    static const ScratchDir dir;
    return dir.path;
}

// Plainly written: the atomic replace with its syncs would slow every run.
void put(const fs::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    fuzz::check(static_cast<bool>(out.flush()), "the scratch file cannot be written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Key32 key{1, 2, 3};

    if (auto envelope = read_key_envelope(text); envelope && envelope->kind == KeyEnvelope::Kind::Encrypted) {
        // What unlocking does once the password is turned into a key.
        auto opened = aes_gcm_open(key, envelope->nonce, envelope->ciphertext, as_bytes(kKeyFileAad));
        fuzz::check(!opened || !opened->empty(), "an empty key opened");
    }
    const fs::path key_file = scratch_dir() / "palisandrix.key";
    put(key_file, input);
    (void)load_data_key(key_file);

    const fs::path inventory = scratch_dir() / "inventory.dat";
    put(inventory, input);
    (void)load_inventory(inventory, key);
    const Nonce12 nonce{9};
    if (auto sealed = aes_gcm_seal(key, nonce, input, as_bytes(kInventoryAad))) {
        Bytes file(nonce.begin(), nonce.end());
        file.insert(file.end(), sealed->begin(), sealed->end());
        put(inventory, file);
        (void)load_inventory(inventory, key);
    }
    return 0;
}
