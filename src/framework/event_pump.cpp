#include "framework/event_pump.hpp"

#include <memory>
#include <vector>

#include "util/json.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

// Enough to keep a fast producer from turning each event into its own evaluation,
// small enough to keep every script short.
constexpr size_t kMaxBatchBytes = 1 << 20;

struct Batch {
    std::vector<std::function<void()>> callbacks;
};

void finish_batch(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Batch> batch(static_cast<Batch*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        log::debug("palisandrix::framework::events", "Event batch not delivered: {}", error->message);
        g_error_free(error);
    }
    for (auto& cb : batch->callbacks)
        if (cb) cb();
}

}  // namespace

VoidResult EventPump::emit(std::string_view event, std::string payload_json, std::function<void()> on_delivered) {
    if (!view_.load()) return fail("The window main is not available");
    bool schedule = false;
    {
        std::lock_guard g(m_);
        queue_.push_back({std::string(event), std::move(payload_json), std::move(on_delivered)});
        if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
    return {};
}

void EventPump::attach(WebKitWebView* view) { view_.store(view); }

gboolean EventPump::drain_cb(gpointer self) {
    static_cast<EventPump*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void EventPump::drain() {
    std::deque<Pending> taken;
    {
        std::lock_guard g(m_);
        taken.swap(queue_);
        scheduled_ = false;
    }
    WebKitWebView* view = view_.load();
    while (!taken.empty()) {
        auto batch = std::make_unique<Batch>();
        std::string script;
        while (!taken.empty() && (script.empty() || script.size() + taken.front().payload_json.size() < kMaxBatchBytes)) {
            Pending& e = taken.front();
            // One JSON argument per call: JavaScriptCore runs such "name(json);" lines
            // through its JSON parser instead of the full script compiler.
            script += "window.__palisandrixDeliver([";
            append_json_string(script, e.event);
            script += ',';
            script += e.payload_json.empty() ? std::string_view("null") : std::string_view(e.payload_json);
            script += "]);";
            batch->callbacks.push_back(std::move(e.on_delivered));
            taken.pop_front();
        }
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, finish_batch, batch.release());
    }
}

}  // namespace pal::framework
