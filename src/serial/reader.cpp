#include "serial/reader.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "util/error.hpp"
#include "util/log.hpp"

namespace pal::serial {
namespace {

constexpr const char* kTarget = "palisandrix::serial::stream";
constexpr int kReadTimeoutMs = 100;

}  // namespace

SerialReader::SerialReader(UniqueFd fd, std::shared_ptr<DataChannel> data, std::function<void()> on_lost)
    : fd_(std::move(fd)), data_(std::move(data)), on_lost_(std::move(on_lost)) {
    thread_ = std::thread([this] { run(); });
}

SerialReader::~SerialReader() { stop(); }

void SerialReader::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    fd_.reset();
}

void SerialReader::run() {
    std::uint8_t buf[kChunkSize] = {};
    auto lose = [&](const std::string& why) {
        log::warn(kTarget, "Serial RX Error: {}", why);
        lost_ = true;
        if (on_lost_) on_lost_();
    };
    while (!stop_.load()) {
        pollfd p{fd_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, kReadTimeoutMs);
        if (r == 0) continue;
        if (r < 0) {
            if (errno == EINTR) continue;
            return lose(errno_text(errno));
        }
        if (p.revents & POLLIN) {
            const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
            if (n > 0) {
                if (!data_->send(Chunk(buf, buf + n))) return;  // nobody takes output any more
                continue;
            }
            // A hung-up tty reads 0 bytes at once, for ever: that is the end of the
            // device, not an idle line.
            if (n == 0) return lose("Device hung up");
            if (errno != EAGAIN && errno != EINTR) return lose(errno_text(errno));
        }
        if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return lose("Device hung up");
    }
}

}  // namespace pal::serial
