#pragma once
// Carries events from any thread to the page, in one FIFO queue, so events of one
// thread arrive in the order emitted. Batches are evaluated on the GTK thread; each
// event's delivery callback runs once the page has run its listeners.
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace pal::framework {

class EventPump {
public:
    VoidResult emit(std::string_view event, std::string payload_json, std::function<void()> on_delivered);

    // Called on the GTK thread once the view exists.
    void attach(WebKitWebView* view);

private:
    struct Pending {
        std::string event;
        std::string payload_json;
        std::function<void()> on_delivered;
    };

    static gboolean drain_cb(gpointer self);
    void drain();

    std::mutex m_;
    std::deque<Pending> queue_;
    bool scheduled_ = false;
    std::atomic<WebKitWebView*> view_{nullptr};
};

}  // namespace pal::framework
