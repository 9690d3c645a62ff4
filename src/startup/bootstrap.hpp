#pragma once
// The start-up steps shared by the window program and the command-line driver:
// logging, the "Starting Palisandrix..." record, the store, the state, the commands.
#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "util/worker_pool.hpp"

namespace pal {

using StoreLoader = std::function<std::shared_ptr<config::ConfigStore>(const std::filesystem::path& data_dir)>;

struct App {
    WorkerPool pool;
    AppState state;
    Dispatcher dispatcher{state};
};

// Initialises logging from PALISANDRIX_LOG and writes the start-up record.
void start_logging();

// Loads the store with `loader`, builds the state around `host` and registers every
// command. Lives until the process ends.
std::unique_ptr<App> build_app(const std::filesystem::path& data_dir, Host& host, const StoreLoader& loader);

}  // namespace pal
