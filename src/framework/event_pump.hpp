#pragma once
// Carries events from any thread to the page, in one FIFO queue, so events of one
// thread arrive in the order emitted. Batches are evaluated on the GTK thread, a few
// at a time (what comes meanwhile joins the next batch); each event's delivery
// callback runs once the page has run its listeners, or, when a listener answered
// with a promise, once the page acknowledges the batch (so a page that is behind
// holds back producers that wait for delivery).
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/error.hpp"

namespace pal::framework {

class EventPump {
public:
    EventPump() = default;
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;
    ~EventPump();

    VoidResult emit(std::string_view event, std::string payload_json, std::function<void()> on_delivered);
    // The payload object gets one more field, `field`, with these bytes: they travel as
    // base64 and the bridge script decodes them into a Uint8Array before the listeners run.
    VoidResult emit_bytes(std::string_view event, std::string payload_json, std::string_view field,
                          std::span<const std::uint8_t> bytes, std::function<void()> on_delivered);

    // Called on the GTK thread once the view exists, before its page loads.
    void attach(WebKitWebView* view);

    // GTK thread: a batch the page kept waiting is now delivered.
    void acknowledge(std::uint64_t batch);

private:
    friend struct BatchDone;
    struct Pending {
        std::string event;
        std::string payload_json;
        std::string bytes_field;  // empty: the payload has no byte field
        std::string bytes_base64;
        std::function<void()> on_delivered;

        std::size_t script_size() const { return event.size() + payload_json.size() + bytes_field.size() + bytes_base64.size(); }
    };

    VoidResult push(Pending event);
    static gboolean drain_cb(gpointer self);
    void drain();
    void finished(std::uint64_t batch, bool settled, std::vector<std::function<void()>> callbacks);
    // A new document never acknowledges the old one's batches.
    void release_all();
    static void on_ack(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

    std::mutex m_;
    std::deque<Pending> queue_;
    // A drain is due: scheduled on the main loop, or waiting for an evaluation to finish.
    bool scheduled_ = false;
    std::atomic<WebKitWebView*> view_{nullptr};
    // GTK thread only.
    std::uint64_t next_batch_ = 1;
    int evaluating_ = 0;
    std::unordered_map<std::uint64_t, std::vector<std::function<void()>>> awaiting_;
    std::unordered_set<std::uint64_t> acked_early_;

    // A burst of output leaves free heap in the arenas of the threads that produced it;
    // glibc keeps it until asked. Given back once a burst is over (GTK thread only).
    static gboolean trim_cb(gpointer self);
    std::size_t sent_since_trim_ = 0;
    std::size_t sent_at_last_check_ = 0;
    guint trim_source_ = 0;
};

}  // namespace pal::framework
