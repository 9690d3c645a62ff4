#include "framework/app_main.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "startup/bootstrap.hpp"
#include "config/store.hpp"
#include "framework/bridge.hpp"
#include "framework/gtk_host.hpp"
#include "framework/main_window.hpp"
#include "framework/packaged_context.hpp"
#include "framework/process_gl.hpp"
#include "framework/web_process_start.hpp"
#include "serial/enumerator.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

constexpr int kStartupFailure = 101;

struct Running {
    PackagedContext context;
    GtkHost* host;
    Bridge* bridge;
    WindowOptions options;
    bool window_created = false;
};

// The first activation opens the window; a later one comes from a second launch,
// which only gives "main" the focus (its arguments are not used).
void on_activate(GtkApplication* app, gpointer data) {
    auto* r = static_cast<Running*>(data);
    if (r->window_created) {
        r->host->focus_main();
        return;
    }
    r->window_created = true;
    log::debug("palisandrix", "Activated");
    // Only the first instance gets here, so no running instance's folder is at stake
    // (those of other users or sessions are kept by their owner and lock).
    if (r->options.pool) r->options.pool->post([] { remove_stale_private_temp_dirs(); });
    create_main_window(app, r->context, *r->bridge, *r->host, r->options);
}

// Worker threads may be running: flush and end without static destructors.
[[noreturn]] void end_process(int code) {
    remove_private_temp_dir();
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], flag) == 0) return true;
    return false;
}

const char* option_value(int argc, char** argv, const char* option) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], option) == 0) return argv[i + 1];
    return nullptr;
}

}  // namespace

int app_main(int argc, char** argv, const AssetTable& assets,
             const std::function<void(Dispatcher&, Host&)>& extra_commands) {
    refuse_gl_in_this_process();
    set_web_process_environment();
    start_logging();
    // Ports udev does not list: a folder of links, each listed under its own name and
    // opened through the tty it leads to (for example one end of a socat pty pair).
    if (const char* folder = option_value(argc, argv, "--serial-devices"))
        serial::set_extra_device_folder(std::filesystem::path(folder));

    // Everything below lives until the process ends; exit never runs their destructors.
    auto* host = new GtkHost();
    std::unique_ptr<App> app = build_app(
        default_data_dir(), *host, [](const std::filesystem::path& d) { return config::ConfigStore::load(d); });
    if (extra_commands) extra_commands(app->dispatcher, *host);
    auto* bridge = new Bridge(app->dispatcher);
    log::debug("palisandrix", "State and commands ready");

    Result<PackagedContext> context = generate_context_on_thread(assets);
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().text().c_str());
        end_process(kStartupFailure);
    }

    // Both parts of WM_CLASS are the application id, which also names the desktop
    // entry: a dock then shows that entry's name and icon for the window.
    // (The application name stays the default, the program name: GTK names its helper
    // windows with it, and only the main window may bear the title.)
    g_set_prgname(context->identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Failed to run the application: cannot open a display\n");
        end_process(kStartupFailure);
    }
    gdk_set_program_class(context->identifier.c_str());

    log::debug("palisandrix", "Display open");
    auto* running = new Running{std::move(*context), host, bridge,
                                WindowOptions{.automation = has_flag(argc, argv, "--automation"),
                                              .pool = &app->pool}};
    GtkApplication* gtk_app = gtk_application_new(running->context.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), running);
    app.release();  // owned by the process from here on

    // The arguments are ours, not GApplication's: a second launch with file names
    // or switches must still just hand over to the running instance.
    // Registered before the run, which registers no further: once the run has ended the
    // application is no longer registered and cannot tell whether it was the remote one.
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(gtk_app), nullptr, &error)) {
        std::fprintf(stderr, "Failed to run the application: %s\n", error ? error->message : "cannot register");
        end_process(kStartupFailure);
    }
    const bool remote = g_application_get_is_remote(G_APPLICATION(gtk_app));
    char* run_argv[] = {argv[0], nullptr};
    int status = g_application_run(G_APPLICATION(gtk_app), 1, run_argv);
    if (remote) {
        log::info("palisandrix", "Palisandrix is already running; gave its window the focus");
        end_process(0);
    }
    if (status != 0) {
        std::fprintf(stderr, "Failed to run the application: the event loop ended with status %d\n", status);
        end_process(kStartupFailure);
    }
    end_process(0);
}

}  // namespace pal::framework
