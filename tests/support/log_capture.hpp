#pragma once
// Every log record while alive, as "target message" lines, for checks of what was
// logged and of secrets that must not be.
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.hpp"

namespace pal::testing {

class LogCapture {
public:
    LogCapture() {
        log::set_filter("info");
        log::set_observer([this](log::Level, std::string_view target, std::string_view msg) {
            std::lock_guard g(m_);
            lines_.push_back(std::string(target) + " " + std::string(msg));
        });
    }
    ~LogCapture() { log::set_observer({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard g(m_);
        return lines_;
    }
    // Every line, each ended by a newline.
    std::string text() const {
        std::string out;
        for (const auto& l : lines()) out += l + "\n";
        return out;
    }
    // How many lines hold `needle`.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& l : lines())
            if (l.find(needle) != std::string::npos) ++n;
        return n;
    }

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

}  // namespace pal::testing
