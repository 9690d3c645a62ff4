#pragma once
// The reader of one connection: a thread that waits on the port with poll() and
// passes what arrives on as chunks of at most 4096 bytes.
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "serial/messages.hpp"
#include "util/fd.hpp"

namespace pal::serial {

class SerialReader {
public:
    // `on_lost` runs once, on the reader's thread, when the port fails or hangs up;
    // not when the reader is stopped or the data channel closes.
    SerialReader(UniqueFd fd, std::shared_ptr<DataChannel> data, std::function<void()> on_lost);
    ~SerialReader();
    SerialReader(const SerialReader&) = delete;
    SerialReader& operator=(const SerialReader&) = delete;

    // Ends the thread and closes its descriptor (and so its share of the flock).
    void stop();

    bool lost() const { return lost_.load(); }

private:
    void run();

    UniqueFd fd_;
    std::shared_ptr<DataChannel> data_;
    std::function<void()> on_lost_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> lost_{false};
    std::thread thread_;
};

}  // namespace pal::serial
