// The window program over a fixture page, with a few extra commands that let the
// GUI tests and benchmarks drive events and argument checks from the page.
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "host_port/host.hpp"
#include "host_port/terminal_output.hpp"
#include "framework/app_main.hpp"
#include "util/log.hpp"

namespace {

void add_fixture_commands(pal::Dispatcher& d, pal::Host&) {
    d.add("test_echo", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        auto text = ctx.text("text");
        auto count = ctx.u16("count");
        auto note = ctx.opt_text("note");
        return pal::Json{{"text", text}, {"count", count}, {"note", note ? pal::Json(*note) : pal::Json(nullptr)}};
    });
    // What a page that runs without WebDriver found, to the program's log.
    d.add("test_report", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        pal::log::info("palisandrix::fixture", "Fixture report: {}", ctx.text("text"));
        return pal::Json(nullptr);
    });
    d.add("test_fail", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        return pal::fail("Fixture failure: " + ctx.text("reason"));
    });
    // Emits "test-seq" {thread, seq} from several threads at once.
    d.add("test_emit_threads", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        auto threads = ctx.u32("threads");
        auto per_thread = ctx.u32("perThread");
        pal::Host& host = ctx.host();
        std::vector<std::thread> pool;
        for (std::uint32_t t = 0; t < threads; ++t)
            pool.emplace_back([&host, t, per_thread] {
                for (std::uint32_t i = 0; i < per_thread; ++i)
                    (void)host.emit("test-seq", pal::Json{{"thread", t}, {"seq", i}});
            });
        for (auto& th : pool) th.join();
        return pal::Json(nullptr);
    });
    d.add("test_save_dialog", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        auto path = ctx.host().save_dialog(ctx.text("name"));
        return path ? pal::Json(path->string()) : pal::Json(nullptr);
    });
    d.add("test_clipboard", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        if (auto r = ctx.host().copy_file_to_clipboard(ctx.text("path")); !r) return pal::fail(r.error());
        return pal::Json(nullptr);
    });
    // Terminal-shaped output ("ssh-data") through the bounded emitter, for benchmarks.
    d.add("test_emit_terminal", [](pal::CommandContext& ctx) -> pal::Result<pal::Json> {
        auto count = ctx.u32("count");
        auto size = ctx.u32("size");
        auto out = pal::TerminalOutput::create(ctx.host(), "sess_bench");
        std::vector<std::uint8_t> bytes(size);
        for (std::uint32_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 10 == 9 ? '\n' : 'a' + i % 26);
        for (std::uint32_t i = 0; i < count; ++i) {
            while (!out->wait_for_room(std::chrono::seconds(10))) {
            }
            if (auto r = out->emit(bytes); !r) return pal::fail(r.error());
        }
        return pal::Json(nullptr);
    });
}

}  // namespace

int main(int argc, char** argv) {
    return pal::framework::app_main(argc, argv, pal::framework::packed_assets(), add_fixture_commands);
}
