#include "framework/event_pump.hpp"

#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "util/encoding.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace pal::framework {

namespace {

// Enough to keep a fast producer from turning each event into its own evaluation and
// for a batch to carry one widget piece of terminal output (the page joins its events
// into writes of up to 1 MiB, one screen drawing each); the web process takes well
// under 10 ms to run a script this long.
constexpr size_t kMaxBatchBytes = 1024 * 1024;

// Evaluations sent to the web view and not yet finished. More would only queue in the
// web process, where a batch can no longer take the events that came after it.
constexpr int kMaxEvaluating = 4;

// A burst worth giving its heap back after, and the quiet time that ends it.
constexpr std::size_t kTrimAfterBytes = 8 * 1024 * 1024;
constexpr guint kBurstOverMs = 500;

// The page's listeners kept this batch waiting: it answers through this handler.
constexpr const char* kAckHandler = "palisandrixAck";

}  // namespace

struct BatchDone {
    EventPump* pump;
    std::uint64_t id;
    std::vector<std::function<void()>> callbacks;

    static void finish(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BatchDone> batch(static_cast<BatchDone*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        // false: a listener answered with a promise, and the page acknowledges later.
        bool settled = !(value && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value));
        if (value) g_object_unref(value);
        if (error) {
            log::debug("palisandrix::framework::events", "Event batch not delivered: {}", error->message);
            g_error_free(error);
            settled = true;
        }
        batch->pump->finished(batch->id, settled, std::move(batch->callbacks));
    }
};

namespace {

void run_all(std::vector<std::function<void()>>& callbacks) {
    for (auto& cb : callbacks)
        if (cb) cb();
}

}  // namespace

EventPump::~EventPump() {
    if (trim_source_) g_source_remove(trim_source_);
}

VoidResult EventPump::emit(std::string_view event, std::string payload_json, std::function<void()> on_delivered) {
    return push({std::string(event), std::move(payload_json), {}, {}, std::move(on_delivered)});
}

VoidResult EventPump::emit_bytes(std::string_view event, std::string payload_json, std::string_view field,
                                 std::span<const std::uint8_t> bytes, std::function<void()> on_delivered) {
    return push({std::string(event), std::move(payload_json), std::string(field), base64_encode(bytes),
                 std::move(on_delivered)});
}

VoidResult EventPump::push(Pending event) {
    if (!view_.load()) return fail("The window main is not available");
    bool schedule = false;
    {
        std::lock_guard g(m_);
        queue_.push_back(std::move(event));
        if (!scheduled_) scheduled_ = schedule = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain_cb, this, nullptr);
    return {};
}

void EventPump::attach(WebKitWebView* view) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, (std::string("script-message-received::") + kAckHandler).c_str(), G_CALLBACK(on_ack),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, kAckHandler);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    view_.store(view);
}

void EventPump::on_ack(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self) {
    auto* pump = static_cast<EventPump*>(self);
    WebKitWebView* view = pump->view_.load();
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    JSCValue* value = webkit_javascript_result_get_js_value(message);
    if (!uri || !std::string_view(uri).starts_with("palisandrix:") || !jsc_value_is_number(value)) return;
    double id = jsc_value_to_double(value);
    if (id >= 1 && id < static_cast<double>(pump->next_batch_)) pump->acknowledge(static_cast<std::uint64_t>(id));
}

void EventPump::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<EventPump*>(self)->release_all();
}

void EventPump::acknowledge(std::uint64_t batch) {
    auto it = awaiting_.find(batch);
    if (it == awaiting_.end()) {
        acked_early_.insert(batch);  // the acknowledgement overtook the evaluation's answer
        return;
    }
    auto callbacks = std::move(it->second);
    awaiting_.erase(it);
    run_all(callbacks);
}

void EventPump::finished(std::uint64_t batch, bool settled, std::vector<std::function<void()>> callbacks) {
    --evaluating_;
    if (!settled && !acked_early_.erase(batch)) {
        awaiting_.emplace(batch, std::move(callbacks));
    } else {
        run_all(callbacks);
    }
    bool due;
    {
        std::lock_guard g(m_);
        due = scheduled_;
    }
    if (due) drain();
}

void EventPump::release_all() {
    auto waiting = std::move(awaiting_);
    awaiting_.clear();
    acked_early_.clear();
    for (auto& [id, callbacks] : waiting) run_all(callbacks);
}

gboolean EventPump::drain_cb(gpointer self) {
    static_cast<EventPump*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void EventPump::drain() {
    WebKitWebView* view = view_.load();
    while (evaluating_ < kMaxEvaluating) {
        std::vector<Pending> taken;
        {
            std::lock_guard g(m_);
            std::size_t size = 0;
            while (!queue_.empty() && (taken.empty() || size + queue_.front().script_size() < kMaxBatchBytes)) {
                size += queue_.front().script_size();
                taken.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (taken.empty()) {
                scheduled_ = false;
                break;
            }
        }
        auto batch = std::make_unique<BatchDone>();
        batch->pump = this;
        batch->id = next_batch_++;
        std::string script;
        for (Pending& e : taken) {
            // One JSON argument per call: JavaScriptCore runs such "name(json);" lines
            // through its JSON parser instead of the full script compiler.
            script += "window.__palisandrixDeliver([";
            append_json_string(script, e.event);
            script += ',';
            script += e.payload_json.empty() ? std::string_view("null") : std::string_view(e.payload_json);
            if (!e.bytes_field.empty()) {
                script += ',';
                append_json_string(script, e.bytes_field);
                script += ",\"";
                script += e.bytes_base64;  // the base64 alphabet needs no escapes
                script += '"';
            }
            script += "]);";
            batch->callbacks.push_back(std::move(e.on_delivered));
        }
        script += "window.__palisandrixSettle(" + std::to_string(batch->id) + ");";
        sent_since_trim_ += script.size();
        ++evaluating_;
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, BatchDone::finish, batch.release());
    }
    if (!trim_source_ && sent_since_trim_ >= kTrimAfterBytes) {
        sent_at_last_check_ = sent_since_trim_;
        trim_source_ = g_timeout_add(kBurstOverMs, trim_cb, this);
    }
}

// The burst is over once nothing was sent for a whole period.
gboolean EventPump::trim_cb(gpointer self) {
    auto* pump = static_cast<EventPump*>(self);
    if (pump->sent_since_trim_ != pump->sent_at_last_check_ || pump->evaluating_ > 0) {
        pump->sent_at_last_check_ = pump->sent_since_trim_;
        return G_SOURCE_CONTINUE;
    }
    malloc_trim(0);
    log::debug("palisandrix::framework::events", "Heap given back after {} bytes of events", pump->sent_since_trim_);
    pump->sent_since_trim_ = pump->sent_at_last_check_ = 0;
    pump->trim_source_ = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace pal::framework
