#pragma once
// The Host of the real program: events to the page, the GTK thread, the native save
// dialog, the clipboard, exit and focus.
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "host_port/host.hpp"
#include "framework/event_pump.hpp"

namespace pal::framework {

class GtkHost : public Host {
public:
    GtkHost();

    VoidResult emit_json(std::string_view event, std::string payload_json,
                         std::function<void()> on_delivered = {}) override;
    VoidResult emit_bytes(std::string_view event, std::string payload_json, std::string_view field,
                          std::span<const std::uint8_t> bytes, std::function<void()> on_delivered = {}) override;
    void run_on_ui(std::function<void()> fn) override;
    std::optional<std::filesystem::path> save_dialog(const std::string& default_name) override;
    VoidResult copy_file_to_clipboard(const std::filesystem::path& file) override;
    std::optional<std::string> clipboard_text(Selection which) override;
    [[noreturn]] void exit(int code) override;
    void focus_main() override;

    // GTK thread: the window "main" and its view now exist.
    void attach_main(GtkWindow* window, WebKitWebView* view);
    GtkWindow* main_window() const { return main_.load(); }

private:
    bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

    std::thread::id ui_thread_;
    std::atomic<GtkWindow*> main_{nullptr};
    EventPump events_;
};

}  // namespace pal::framework
