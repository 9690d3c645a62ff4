#pragma once
// A Host for in-process tests: records every event, answers dialogs from settings,
// and lets a test wait for events by name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_port/host.hpp"

namespace pal::testing {

struct RecordedEvent {
    std::string name;
    std::string payload_json;
    Json payload() const { return Json::parse(payload_json); }
};

class RecordingHost : public Host {
public:
    VoidResult emit_json(std::string_view event, std::string payload_json,
                         std::function<void()> on_delivered = {}) override {
        {
            std::lock_guard g(m_);
            if (fail_emits) return fail("emit refused");
            events_.push_back({std::string(event), std::move(payload_json)});
            ++generation_;
        }
        cv_.notify_all();
        if (on_delivered) {
            if (hold_deliveries) {
                std::lock_guard g(m_);
                held_.push_back(std::move(on_delivered));
            } else {
                on_delivered();
            }
        }
        return {};
    }
    void run_on_ui(std::function<void()> fn) override { fn(); }
    std::optional<std::filesystem::path> save_dialog(const std::string& default_name) override {
        std::lock_guard g(m_);
        dialog_requests.push_back(default_name);
        return save_path;
    }
    VoidResult copy_file_to_clipboard(const std::filesystem::path& file) override {
        std::lock_guard g(m_);
        clipboard_files.push_back(file);
        return {};
    }
    void exit(int code) override {
        std::lock_guard g(m_);
        exit_codes.push_back(code);
    }
    void focus_main() override {}

    // Events named `name` so far.
    std::vector<RecordedEvent> events(std::string_view name = {}) const {
        std::lock_guard g(m_);
        std::vector<RecordedEvent> out;
        for (const auto& e : events_)
            if (name.empty() || e.name == name) out.push_back(e);
        return out;
    }

    // Waits until `pred(events named name)` holds; false on time-out. The predicate runs
    // without the lock held, so it may call back into this host.
    bool wait_for(std::string_view name, const std::function<bool(const std::vector<RecordedEvent>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard g(m_);
                seen = generation_;
            }
            if (pred(events(name))) return true;
            std::unique_lock g(m_);
            if (!cv_.wait_until(g, deadline, [&] { return generation_ != seen; })) {
                g.unlock();
                return pred(events(name));
            }
        }
    }

    // With hold_deliveries set, delivery callbacks wait here until released (slow page).
    void release_deliveries() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard g(m_);
            held.swap(held_);
        }
        for (auto& f : held) f();
    }

    std::atomic<bool> hold_deliveries{false};
    bool fail_emits = false;
    std::optional<std::filesystem::path> save_path;
    std::vector<std::string> dialog_requests;
    std::vector<std::filesystem::path> clipboard_files;
    std::vector<int> exit_codes;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<RecordedEvent> events_;
    std::uint64_t generation_ = 0;  // bumped by every event, so waiters never miss one
    std::vector<std::function<void()>> held_;
};

}  // namespace pal::testing
