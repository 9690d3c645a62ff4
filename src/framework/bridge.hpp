#pragma once
// The page's bridge to the back end: invoke(name, args) -> Promise, and
// listen(event, handler). Calls arrive as script messages with a reply; only
// messages carrying this run's token, from our own page in the top frame, are taken.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/dispatcher.hpp"

namespace pal::framework {

inline constexpr std::string_view kScheme = "palisandrix";
inline constexpr std::string_view kHandlerName = "palisandrix";

std::string bridge_script(std::string_view handler_name, std::string_view token, std::string_view scheme);

// True for URIs of our own scheme.
bool is_own_uri(std::string_view uri);

class Bridge {
public:
    explicit Bridge(Dispatcher& dispatcher);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Adds the bridge script and the message handler to the view's content manager.
    void install(WebKitUserContentManager* manager);
    // The view whose top document must be ours for a message to be taken.
    void set_view(WebKitWebView* view) { view_ = view; }

private:
    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle(JSCValue* message, WebKitScriptMessageReply* reply);

    Dispatcher& dispatcher_;
    std::string token_;
    WebKitWebView* view_ = nullptr;
};

}  // namespace pal::framework
