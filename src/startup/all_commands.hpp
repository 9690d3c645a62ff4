#pragma once
// The one list of every command area, so that the window, the command-line driver and
// the tests all answer the same commands.
namespace pal {
class Dispatcher;

void register_all_commands(Dispatcher& d);
}  // namespace pal
