#include "app/dispatcher.hpp"
#include "commands/registry.hpp"

namespace pal {

void register_local_term_commands(Dispatcher&) {}

}  // namespace pal
