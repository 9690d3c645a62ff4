#pragma once
// One supervisor per serial session: a thread that follows a device id, opens the
// port when it is listed, starts the reader, carries the session's commands one at a
// time, notices a loss (through the reader or the device leaving the list) and
// searches again, for as long as the session lives.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "serial/enumerator.hpp"
#include "serial/messages.hpp"
#include "serial/reader.hpp"
#include "serial/stream.hpp"

namespace pal::serial {

struct SerialSession {
    std::string device_id;
    std::uint32_t baud_rate = 115200;
    TxFraming tx_framing;
    std::shared_ptr<StatusChannel> status_tx;
    std::shared_ptr<DataChannel> data_tx;
    std::shared_ptr<CommandChannel> commands;
    EnumerateFn enumerate = enumerate_serial_ports;
};

class Supervisor {
public:
    explicit Supervisor(SerialSession session);
    ~Supervisor();  // stop()
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Closes the command channel, ends the reader and the port, then closes the
    // status and data channels, and waits for the thread.
    void stop();

    // The port held open right now, if any.
    std::optional<std::string> connected_port() const;

private:
    void run();
    void search();
    void connected_pass();
    void lose_connection(const char* why);
    void carry_out(const SerialCommand& cmd);
    void send_status(SerialStatus status);
    bool still_listed() const;
    // Sleeps without taking commands; false when stopped meanwhile.
    bool pause(std::chrono::milliseconds d);
    // Waits `d`, taking and dropping the commands that arrive; ends early when stopped.
    void drop_commands_for(std::chrono::milliseconds d);

    SerialSession s_;
    std::optional<SerialStream> stream_;
    std::unique_ptr<SerialReader> reader_;
    std::uint64_t connection_ = 0;

    mutable std::mutex state_m_;  // guards open_port_ and stopping_ for other threads
    std::condition_variable stop_cv_;
    std::optional<std::string> open_port_;
    bool stopping_ = false;
    std::atomic<bool> cancel_io_{false};
    std::thread thread_;
};

}  // namespace pal::serial
