#include "framework/bridge.hpp"

#include <memory>

#include "framework/gobject_ptr.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace pal::framework {

namespace {

constexpr const char* kLogTarget = "palisandrix::framework::bridge";

std::string random_token() {
    std::uint8_t bytes[16];
    random_bytes(bytes);
    return hex_encode(bytes);
}

std::string property_text(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> v(jsc_value_object_get_property(object, name));
    if (!v || !jsc_value_is_string(v.get())) return {};
    GCharPtr s(jsc_value_to_string(v.get()));
    return s ? std::string(s.get()) : std::string();
}

// Answers go back as one text, "1" + JSON answer or "0" + error text, and always as the
// reply's error message: WebKit turns that text into a value in the page's own context.
// A JSCValue of ours would have to belong to a context WebKit still holds when the
// answer arrives, which a late answer (a save dialog, a reload) cannot promise.
void send_reply(WebKitScriptMessageReply* reply, bool ok, const std::string& body) {
    std::string text = (ok ? "1" : "0") + body;
    webkit_script_message_reply_return_error_message(reply, text.c_str());
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    Reply answer;
};

}  // namespace

bool is_own_uri(std::string_view uri) {
    return uri.size() > kScheme.size() && uri.starts_with(kScheme) && uri[kScheme.size()] == ':';
}

Bridge::Bridge(Dispatcher& dispatcher) : dispatcher_(dispatcher), token_(random_token()) {}

void Bridge::install(WebKitUserContentManager* manager) {
    std::string source = bridge_script(kHandlerName, token_, kScheme);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);

    std::string signal = "script-message-with-reply-received::" + std::string(kHandlerName);
    g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
    std::string name(kHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, name.c_str(), nullptr);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer self) {
    static_cast<Bridge*>(self)->handle(message, reply);
    return TRUE;
}

void Bridge::handle(JSCValue* message, WebKitScriptMessageReply* reply) {
    // Only our own page, in the top frame, knows the token; the view must still show our scheme.
    const char* page_uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!jsc_value_is_object(message) || property_text(message, "token") != token_ || !page_uri ||
        !is_own_uri(page_uri)) {
        log::warn(kLogTarget, "Dropped a bridge message from outside the page");
        webkit_script_message_reply_return_error_message(reply, "Message refused");
        return;
    }
    std::string name = property_text(message, "cmd");
    // Too deep is refused before anything is built; other unreadable arguments count as none.
    JsonInput parsed = read_json_input(property_text(message, "args"));
    if (parsed.too_deep) {
        send_reply(reply, false, "Invalid arguments: " + parsed.error->text());
        return;
    }
    Json args = parsed.error ? Json::object() : std::move(parsed.value);

    webkit_script_message_reply_ref(reply);
    bool taken = dispatcher_.invoke(name, std::move(args), [reply](Reply answer) {
        // Back to the GTK thread, where the reply object lives.
        auto* pending = new PendingReply{reply, std::move(answer)};
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(p));
                send_reply(pending->reply, pending->answer.ok, pending->answer.body);
                webkit_script_message_reply_unref(pending->reply);
                return G_SOURCE_REMOVE;
            },
            pending, nullptr);
    });
    if (!taken) {
        send_reply(reply, false, command_not_found(name));
        webkit_script_message_reply_unref(reply);
    }
}

}  // namespace pal::framework
