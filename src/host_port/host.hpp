#pragma once
// What the back end needs of the window: events, the UI thread, dialogs, the
// clipboard and exit. The GTK window implements it; tests and the command-line
// driver bring their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace pal {

// The desktop's text selections: the clipboard, and the primary selection of X11
// (the text selected last, which a middle click pastes).
enum class Selection { Clipboard, Primary };

class Host {
public:
    virtual ~Host() = default;

    // Sends an event to every listener of the page, from any thread; events from one
    // thread arrive in the order emitted. `payload_json` is the payload as JSON text.
    // `on_delivered` (optional) runs once the page has taken the event, or when it is
    // dropped; producers use it to bound the bytes they have in flight.
    virtual VoidResult emit_json(std::string_view event, std::string payload_json,
                                 std::function<void()> on_delivered = {}) = 0;

    VoidResult emit(std::string_view event, const Json& payload) { return emit_json(event, dump_json(payload)); }

    // Like emit_json, for a payload that is the JSON object `payload_json` with one more
    // field, `field`, holding `bytes` (in JSON an array of numbers, added as its last
    // key). The window carries the bytes without spelling out the numbers; listeners
    // get them as a Uint8Array either way.
    virtual VoidResult emit_bytes(std::string_view event, std::string payload_json, std::string_view field,
                                  std::span<const std::uint8_t> bytes, std::function<void()> on_delivered = {}) {
        append_byte_field(payload_json, field, bytes.data(), bytes.size());
        return emit_json(event, std::move(payload_json), std::move(on_delivered));
    }

    // Runs `fn` on the user-interface thread, without waiting for it.
    virtual void run_on_ui(std::function<void()> fn) = 0;

    // Shows the native save dialog offering `default_name`; blocks the calling
    // (worker) thread until the user answers. nullopt when cancelled.
    virtual std::optional<std::filesystem::path> save_dialog(const std::string& default_name) = 0;

    // Puts one file on the clipboard as a file drop.
    virtual VoidResult copy_file_to_clipboard(const std::filesystem::path& file) = 0;

    // The text of the desktop's clipboard or primary selection, in whatever text form
    // its owner offers; nullopt when it holds no text. Blocks the calling (worker)
    // thread. A host without a desktop has no clipboard to read.
    virtual std::optional<std::string> clipboard_text(Selection which) {
        (void)which;
        return std::nullopt;
    }

    // Ends the application with `code` (flushes the log first).
    virtual void exit(int code) = 0;

    // Gives the window "main" the focus.
    virtual void focus_main() = 0;
};

}  // namespace pal
