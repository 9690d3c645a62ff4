// Unlock (Argon2id + opening the inventory) and save times of the configuration
// store for inventories of 10, 1,000 and 10,000 hosts, on a real temporary folder.
#include <chrono>
#include <cstdio>

#include "config/sealed_inventory.hpp"
#include "config/store.hpp"
#include "support/files.hpp"
#include "util/log.hpp"

using namespace pal;
using namespace pal::config;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

AppConfig inventory_of(int hosts) {
    AppConfig c;
    for (int i = 0; i < hosts; ++i) {
        HostConfig h;
        h.id = Uuid::random_v4();
        h.name = "server-" + std::to_string(i);
        h.group = "Saved";
        h.hostname = "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                     std::to_string(i % 256);
        h.port = 22;
        h.username = "admin";
        h.password = "password-" + std::to_string(i);
        h.color = "#3366cc";
        // std::move is only a cast here: h.id has picked the map slot before the assignment moves
        // h into it.
        c.hosts[h.id] = std::move(h);
    }
    return c;
}

}  // namespace

int main() {
    log::set_filter("error");
    std::printf("%8s %12s %12s %12s %12s %12s\n", "hosts", "file bytes", "save ms", "load ms", "unlock ms",
                "snapshot ms");
    for (int hosts : {10, 1000, 10000}) {
        pal::testing::TempDir dir;
        auto store = ConfigStore::load(dir.path());
        AppConfig inv = inventory_of(hosts);

        // The totals are divided by rounds, so the columns stay comparable as means per call.
        const int rounds = hosts >= 10000 ? 5 : 20;
        auto t0 = Clock::now();
        for (int r = 0; r < rounds; ++r)
            if (!store->save_app_config(inv)) return 1;
        double save_ms = ms_since(t0) / rounds;

        // Kept as a copy, because the timed loads open the file directly with this key and the
        // password step below needs it too.
        auto key = *store->current_key();
        t0 = Clock::now();
        for (int r = 0; r < rounds; ++r)
            if (!load_inventory(store->inventory_path(), key)) return 1;
        double load_ms = ms_since(t0) / rounds;

        t0 = Clock::now();
        for (int r = 0; r < rounds; ++r) (void)store->snapshot();
        double snap_ms = ms_since(t0) / rounds;

        // The password is set only after the load loop, which opens the inventory with the bare
        // key. A second store is then loaded from the same folder, and its unlock is timed once,
        // not averaged.
        if (!set_key_password(store->key_path(), key, std::string("bench password"))) return 1;
        auto locked = ConfigStore::load(dir.path());
        t0 = Clock::now();
        if (!locked->unlock("bench password")) return 1;
        double unlock_ms = ms_since(t0);

        auto size = std::filesystem::file_size(store->inventory_path());
        std::printf("%8d %12ju %12.2f %12.2f %12.2f %12.2f\n", hosts, static_cast<std::uintmax_t>(size), save_ms,
                    load_ms, unlock_ms, snap_ms);
    }
    return 0;
}
