#include "app/dispatcher.hpp"
#include "commands/registry.hpp"

namespace pal {

void register_serial_commands(Dispatcher&) {}

}  // namespace pal
