/*
 * Ties a session's command queue, supervisor and helper threads together, so that ending the
 * session ends them in order.
 */
#include "serial/session_sender.hpp"

namespace pal::serial {

SessionSender::SessionSender(std::string device_id, std::shared_ptr<CommandChannel> commands,
                             std::unique_ptr<Supervisor> supervisor, std::vector<std::thread> helpers)
    : device_id_(std::move(device_id)),
      commands_(std::move(commands)),
      supervisor_(std::move(supervisor)),
      helpers_(std::move(helpers)) {}

SessionSender::~SessionSender() { stop(); }

bool SessionSender::send(SerialCommand cmd) { return commands_->send(std::move(cmd)); }

std::optional<std::string> SessionSender::connected_port() const { return supervisor_->connected_port(); }

void SessionSender::stop() {
    // Later calls do nothing, and a concurrent one waits until the first has finished.
    std::call_once(stopped_, [&] {
        // Comes first because the helpers end only once the supervisor has closed their channels;
        // joining them earlier would hang.
        supervisor_->stop();
        for (auto& t : helpers_)
            if (t.joinable()) t.join();
    });
}

void stop_all_sessions(SenderMap& senders) {
    std::vector<std::shared_ptr<SessionSender>> all;
    {
        auto map = senders.write();
        for (auto& [id, s] : *map) all.push_back(s);
        map->clear();
    }
    // Stopped outside the lock, since joining threads can take long and would keep the map locked
    // meanwhile.
    for (auto& s : all) s->stop();
}

}  // namespace pal::serial
