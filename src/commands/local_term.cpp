// The local shell's commands: spawn_local_pty, send_local_pty_data, resize_local_pty.
#include <span>
#include <utility>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "terminal/pty.hpp"

namespace pal {
namespace {

std::shared_ptr<terminal::LocalPty> find_local_pty(AppState& state, const std::string& id) {
    auto map = state.local_ptys.read();
    auto it = map->find(id);
    return it == map->end() ? nullptr : it->second;
}

}  // namespace

void register_local_term_commands(Dispatcher& d) {
    d.add("spawn_local_pty", [](CommandContext& ctx) -> Result<Json> {
        auto id = ctx.text("sessionId");
        auto rows = ctx.u16("rows");
        auto cols = ctx.u16("cols");
        auto pty = terminal::LocalPty::spawn(id, ctx.host(), rows, cols);
        if (!pty) return fail(pty.error());
        std::shared_ptr<terminal::LocalPty> replaced;
        {
            auto map = ctx.state().local_ptys.write();
            replaced = std::exchange((*map)[id], std::move(*pty));
        }
        // Hanging up and reaping the replaced shell happens here, outside the lock.
        replaced.reset();
        return Json(nullptr);
    });

    // The shell's own lock keeps writes whole; the map lock is not held while a write
    // waits for a shell that does not read, so other tabs are never held up by it.
    d.add("send_local_pty_data", [](CommandContext& ctx) -> Result<Json> {
        auto id = ctx.text("sessionId");
        auto data = ctx.text("data");
        auto pty = find_local_pty(ctx.state(), id);
        if (!pty) return Json(nullptr);
        auto bytes = std::as_bytes(std::span(data.data(), data.size()));
        auto r = pty->write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        if (!r) return fail(r.error());
        return Json(nullptr);
    });

    d.add("resize_local_pty", [](CommandContext& ctx) -> Result<Json> {
        auto id = ctx.text("sessionId");
        auto rows = ctx.u16("rows");
        auto cols = ctx.u16("cols");
        auto pty = find_local_pty(ctx.state(), id);
        if (!pty) return Json(nullptr);
        auto r = pty->resize(rows, cols);
        if (!r) return fail(r.error());
        return Json(nullptr);
    });
}

}  // namespace pal
