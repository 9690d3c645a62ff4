/*
 * Lets worker threads use GTK: work is queued as closures on the main loop, and a caller that
 * needs an answer blocks on a future until a GTK callback fulfils it. The save dialog and the
 * clipboard read refuse the GTK thread, where that wait would never end, while the file copy runs
 * there directly. Events skip this path and go to the event pump from the calling thread. The
 * window pointer is null until attach_main; before that the dialog has no parent and focusing does
 * nothing.
 */
#include "framework/gtk_host.hpp"

#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>

#include "framework/gobject_ptr.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

constexpr const char* kLogTarget = "palisandrix::framework::host";

gboolean run_closure(gpointer data) {
    // Taking ownership here frees the closure after its single run; G_SOURCE_REMOVE then keeps
    // GLib from calling again with the freed pointer.
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
    (*fn)();
    return G_SOURCE_REMOVE;
}

// Runs `fn` on the GTK thread and waits for its result (worker threads only).
template <class T>
T run_and_wait(GtkHost& host, std::function<void(std::function<void(T)>)> fn) {
    // std::function needs copyable captures and a promise can only be moved, hence the shared_ptr.
    // The answer must be given once: a second set_value throws, and dropping every copy unanswered
    // makes get() throw broken_promise.
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    host.run_on_ui([fn = std::move(fn), done] { fn([done](T v) { done->set_value(std::move(v)); }); });
    return result.get();
}

using SaveAnswer = std::optional<std::filesystem::path>;

void show_save_dialog(GtkWindow* parent, const std::string& default_name, std::function<void(SaveAnswer)> answer) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new("Save File", parent, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                               "_Save", "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_name.empty()) gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    // This function returns as soon as the dialog is shown, so the callback lives on the heap
    // until the response handler takes it back.
    auto* cb = new std::function<void(SaveAnswer)>(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                         std::unique_ptr<std::function<void(SaveAnswer)>> cb(
                             static_cast<std::function<void(SaveAnswer)>*>(data));
                         // Stays empty on cancel, on closing the dialog and for a choice without a
                         // local file name; the waiting caller then gets nullopt.
                         SaveAnswer path;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                             if (name) path = std::filesystem::path(name.get());
                         }
                         (*cb)(std::move(path));
                         g_object_unref(d);  // the reference taken at creation
                     }),
                     cb);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

struct ClipboardFile {
    std::string uri;
    std::string path;
};

enum ClipboardTarget : guint { kGnomeCopiedFiles, kUriList, kUtf8Text };

void clipboard_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
    auto* file = static_cast<ClipboardFile*>(data);
    std::string text;
    switch (info) {
        case kGnomeCopiedFiles: text = "copy\n" + file->uri; break;
        case kUriList: text = file->uri + "\r\n"; break;
        default: gtk_selection_data_set_text(selection, file->path.c_str(), -1); return;
    }
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(text.data()), static_cast<gint>(text.size()));
}

// Runs when the clipboard gets a new owner or new content, which ends the life of the copied
// names.
void clipboard_clear(GtkClipboard*, gpointer data) { delete static_cast<ClipboardFile*>(data); }

}  // namespace

// Must run on the GTK thread, since on_ui_thread compares later callers with the thread that
// constructs the host.
GtkHost::GtkHost() : ui_thread_(std::this_thread::get_id()) {}

VoidResult GtkHost::emit_json(std::string_view event, std::string payload_json, std::function<void()> on_delivered) {
    return events_.emit(event, std::move(payload_json), std::move(on_delivered));
}

VoidResult GtkHost::emit_bytes(std::string_view event, std::string payload_json, std::string_view field,
                               std::span<const std::uint8_t> bytes, std::function<void()> on_delivered) {
    return events_.emit_bytes(event, std::move(payload_json), field, bytes, std::move(on_delivered));
}

// Works from any thread and only queues, even on the GTK thread. The default priority, above the
// usual idle one, keeps closures from waiting behind redraws.
void GtkHost::run_on_ui(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)), nullptr);
}

std::optional<std::filesystem::path> GtkHost::save_dialog(const std::string& default_name) {
    if (on_ui_thread()) {
        // Waiting here would stop the loop that runs the dialog.
        log::error(kLogTarget, "The save dialog was asked for on the GTK thread");
        return std::nullopt;
    }
    return run_and_wait<SaveAnswer>(*this, [this, default_name](std::function<void(SaveAnswer)> answer) {
        show_save_dialog(main_.load(), default_name, std::move(answer));
    });
}

VoidResult GtkHost::copy_file_to_clipboard(const std::filesystem::path& file) {
    // A missing file must fail here: a file manager would paste nothing.
    std::error_code ec;
    // canonical also makes the path absolute, which g_filename_to_uri requires, and resolves
    // symlinks, so the link's target is what gets pasted.
    auto absolute = std::filesystem::canonical(file, ec);
    if (ec) return fail("Failed to resolve " + file.string() + ": " + ec.message());
    GError* error = nullptr;
    GCharPtr uri(g_filename_to_uri(absolute.c_str(), nullptr, &error));
    if (!uri) {
        std::string text = error ? error->message : "invalid file name";
        if (error) g_error_free(error);
        return fail("Failed to copy to the clipboard: " + text);
    }
    auto put = [data = ClipboardFile{uri.get(), absolute.string()}](std::function<void(bool)> done) {
        static const GtkTargetEntry targets[] = {
            {const_cast<gchar*>("x-special/gnome-copied-files"), 0, kGnomeCopiedFiles},
            {const_cast<gchar*>("text/uri-list"), 0, kUriList},
            {const_cast<gchar*>("UTF8_STRING"), 0, kUtf8Text},
            {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kUtf8Text},
        };
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        // The clipboard goes on using the names after the lambda is gone, so it gets a heap copy
        // of its own.
        auto* owned = new ClipboardFile(data);
        bool ok = gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), clipboard_get,
                                              clipboard_clear, owned);
        if (ok)
            gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
        else
            delete owned;  // GTK keeps no callbacks when it refuses
        done(ok);
    };
    bool ok;
    if (on_ui_thread()) {
        // `put` calls back before it returns, so `ok` is set by the time it is read below.
        put([&ok](bool r) { ok = r; });
    } else {
        ok = run_and_wait<bool>(*this, put);
    }
    if (!ok) return fail(std::string("Failed to copy to the clipboard"));
    return {};
}

std::optional<std::string> GtkHost::clipboard_text(Selection which) {
    using Text = std::optional<std::string>;
    if (on_ui_thread()) {
        log::error(kLogTarget, "The clipboard was read on the GTK thread");
        return std::nullopt;
    }
    // GTK asks the owner without blocking its loop and converts UTF8_STRING, STRING
    // and the other text targets to UTF-8.
    GdkAtom atom = which == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD;
    return run_and_wait<Text>(*this, [atom](std::function<void(Text)> answer) {
        // Freed by the callback, which gets null text when the clipboard is empty or holds nothing
        // convertible to text; that becomes nullopt.
        auto* cb = new std::function<void(Text)>(std::move(answer));
        gtk_clipboard_request_text(gtk_clipboard_get(atom),
                                   +[](GtkClipboard*, const gchar* text, gpointer data) {
                                       std::unique_ptr<std::function<void(Text)>> cb(
                                           static_cast<std::function<void(Text)>*>(data));
                                       (*cb)(text ? Text(text) : std::nullopt);
                                   },
                                   cb);
    });
}

void GtkHost::exit(int code) {
    remove_private_temp_dir();
    // Worker threads are still running: end without static destructors.
    log::flush();
    // _exit skips the flush of stdio, so buffered output would be lost without these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void GtkHost::focus_main() {
    run_on_ui([this] {
        if (GtkWindow* w = main_.load()) gtk_window_present(w);
    });
}

void GtkHost::attach_main(GtkWindow* window, WebKitWebView* view) {
    main_.store(window);
    events_.attach(view);
}

}  // namespace pal::framework
