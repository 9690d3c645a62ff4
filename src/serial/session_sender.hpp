#pragma once
// What the application state keeps per serial session: the way in to its
// supervisor, and the session's threads, which end with it.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/shared_map.hpp"
#include "serial/messages.hpp"
#include "serial/supervisor.hpp"

namespace pal::serial {

class SessionSender {
public:
    // `helpers` are threads that end once the supervisor has closed its status and
    // data channels (the forwarders).
    SessionSender(std::string device_id, std::shared_ptr<CommandChannel> commands,
                  std::unique_ptr<Supervisor> supervisor, std::vector<std::thread> helpers);
    ~SessionSender();
    SessionSender(const SessionSender&) = delete;
    SessionSender& operator=(const SessionSender&) = delete;

    // Queues a command, waiting while 100 are queued; false once the session ended.
    bool send(SerialCommand cmd);

    const std::string& device_id() const { return device_id_; }
    std::optional<std::string> connected_port() const;

    // Ends the supervisor, its reader and the helpers, and waits for them.
    void stop();

private:
    std::string device_id_;
    std::shared_ptr<CommandChannel> commands_;
    std::unique_ptr<Supervisor> supervisor_;
    std::vector<std::thread> helpers_;
    std::once_flag stopped_;
};

using SenderMap = SharedMap<std::string, std::shared_ptr<SessionSender>>;

// Stops every session in `senders` and empties it. Whoever tears the application
// state down calls this first: the sessions' threads write into the other maps.
void stop_all_sessions(SenderMap& senders);

}  // namespace pal::serial
