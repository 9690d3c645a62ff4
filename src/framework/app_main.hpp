#pragma once
// The program's start-up: logging, the store and state, the commands, the packaged
// context on its own thread, then the GTK application on the main thread.
#include <functional>

#include "app/dispatcher.hpp"
#include "host_port/host.hpp"
#include "framework/assets.hpp"

namespace pal::framework {

// `extra_commands` lets a test build of the window add commands of its own.
int app_main(int argc, char** argv, const AssetTable& assets,
             const std::function<void(Dispatcher&, Host&)>& extra_commands = {});

}  // namespace pal::framework
