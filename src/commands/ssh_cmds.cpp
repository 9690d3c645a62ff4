#include "app/dispatcher.hpp"
#include "commands/registry.hpp"

namespace pal {

void register_ssh_commands(Dispatcher&) {}

}  // namespace pal
