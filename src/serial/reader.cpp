/*
 * Pumps bytes from one port into the data channel on its own thread until it is stopped, the
 * channel closes or the port is lost.
 */
#include "serial/reader.hpp"

#include "serial/tty_port.hpp"
#include "util/log.hpp"

namespace pal::serial {
namespace {

constexpr const char* kLogTarget = "palisandrix::serial::stream";
constexpr int kReadTimeoutMs = 100;

}  // namespace

SerialReader::SerialReader(UniqueFd fd, std::shared_ptr<DataChannel> data, std::function<void()> on_lost)
    : fd_(std::move(fd)), data_(std::move(data)), on_lost_(std::move(on_lost)) {
    // Started in the body, after the members that run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

SerialReader::~SerialReader() { stop(); }

void SerialReader::stop() {
    stop_ = true;
    // Joined before the descriptor is closed, so the thread never reads a closed or reused number.
    // Must not be called on the reader's own thread, which cannot join itself.
    if (thread_.joinable()) thread_.join();
    fd_.reset();
}

void SerialReader::run() {
    std::uint8_t buf[kChunkSize] = {};
    while (!stop_.load()) {
        const auto got = tty::read_some(fd_.get(), buf, kReadTimeoutMs);
        switch (got.kind) {
            case tty::ReadOutcome::Kind::Idle: continue;
            case tty::ReadOutcome::Kind::Data:
                if (!data_->send(Chunk(buf, buf + got.size))) return;  // nobody takes output any more
                continue;
            case tty::ReadOutcome::Kind::Lost:
                log::warn(kLogTarget, "Serial RX Error: {}", got.error);
                // Set before the callback, which can then already see lost() as true.
                lost_ = true;
                if (on_lost_) on_lost_();
                return;
        }
    }
}

}  // namespace pal::serial
