// config-file-tool: our key-file and inventory code behind a command line, for the
// independent implementation in test_cross_implementation.py. One JSON line out:
//   load-key FILE                   {"status":"Ready","key":HEX} | {"status":"Protected"} | {"error":TEXT}
//   unlock-key FILE PASSWORD        {"key":HEX} | {"error":TEXT}
//   set-password FILE KEYHEX [PW]   {"ok":true} | {"error":TEXT}      (no PW: remove)
//   encrypted FILE                  {"encrypted":BOOL}
//   save-inventory FILE KEYHEX      reads inventory JSON on stdin; {"ok":true} | {"error":TEXT}
//   load-inventory FILE KEYHEX      {"inventory":JSON} | {"error":TEXT}
#include <iostream>
#include <iterator>

#include "config/models.hpp"
#include "config/sealed_inventory.hpp"
#include "config/security.hpp"
#include "util/encoding.hpp"

using namespace pal;
using namespace pal::config;

namespace {

int answer(const Json& j) {
    std::cout << dump_json(j) << std::endl;
    return 0;
}

std::optional<DataKey> key_from_hex(const std::string& hex) {
    auto bytes = hex_decode(hex);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    DataKey k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string cmd = argv[1];
    const std::filesystem::path file = argv[2];
    if (cmd == "load-key") {
        auto s = load_data_key(file);
        if (!s) return answer({{"error", s.error().text()}});
        if (s->protected_by_password()) return answer({{"status", "Protected"}});
        return answer({{"status", "Ready"}, {"key", hex_encode(*s->key)}});
    }
    if (cmd == "unlock-key" && argc == 4) {
        auto k = unlock_data_key(file, argv[3]);
        if (!k) return answer({{"error", k.error().text()}});
        return answer({{"key", hex_encode(*k)}});
    }
    if (cmd == "encrypted") return answer({{"encrypted", key_file_is_encrypted(file)}});
    if (argc < 4) return 2;
    auto key = key_from_hex(argv[3]);
    if (!key) return 2;
    if (cmd == "set-password") {
        std::optional<std::string> pw;
        if (argc == 5) pw = argv[4];
        auto r = set_key_password(file, *key, pw);
        if (!r) return answer({{"error", r.error().text()}});
        return answer({{"ok", true}});
    }
    if (cmd == "save-inventory") {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        auto cfg = app_config_from_json(text);
        if (!cfg) return answer({{"error", cfg.error().text()}});
        auto r = save_inventory(*cfg, file, *key);
        if (!r) return answer({{"error", r.error().text()}});
        return answer({{"ok", true}});
    }
    if (cmd == "load-inventory") {
        auto cfg = load_inventory(file, *key);
        if (!cfg) return answer({{"error", cfg.error().text()}});
        return answer({{"inventory", app_config_to_value(*cfg)}});
    }
    return 2;
}
