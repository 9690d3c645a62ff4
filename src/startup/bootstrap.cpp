#include "startup/bootstrap.hpp"

#include "startup/all_commands.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace pal {

void start_logging() {
    log::init_from_env();
    log::info("palisandrix", "Starting Palisandrix...");
}

std::unique_ptr<App> build_app(const std::filesystem::path& data_dir, Host& host, const StoreLoader& loader) {
    // Without a usable data folder the store cannot read or make its key and stays
    // locked; say which folder and why rather than only "locked" later.
    if (auto ready = prepare_data_dir(data_dir); !ready)
        log::error("palisandrix", "Data folder {} cannot be used: {}", data_dir.string(), ready.error().text());
    auto app = std::make_unique<App>();
    app->state.store = loader(data_dir);
    app->state.host = &host;
    app->state.pool = &app->pool;
    app->state.data_dir = data_dir;
    register_all_commands(app->dispatcher);
    return app;
}

}  // namespace pal
