// The serial commands of the page, and the two forwarders that carry a session's
// statuses and output from its supervisor into the application state.
#include <thread>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "serial/enumerator.hpp"
#include "serial/output_buffer.hpp"
#include "serial/session_sender.hpp"
#include "util/encoding.hpp"
#include "util/log.hpp"

namespace pal {
namespace {

using namespace serial;

constexpr const char* kLogTarget = "palisandrix::commands::serial_cmds";
constexpr std::uint32_t kDefaultBaud = 115200;

void forward_serial_status(std::shared_ptr<StatusChannel> statuses, SharedMap<std::string, std::string>& map,
                           std::string session_id) {
    while (auto status = statuses->recv()) {
        std::string text;
        switch (status->kind) {
            case SerialStatus::Kind::Connected: text = "Connected"; break;
            case SerialStatus::Kind::Searching: text = "Searching"; break;
            case SerialStatus::Kind::Error:
                log::warn(kLogTarget, "Serial Error: {}", status->message);
                text = "Error";
                break;
        }
        map.write()->insert_or_assign(session_id, std::move(text));
    }
}

void forward_serial_data(std::shared_ptr<DataChannel> data, SharedMap<std::string, std::vector<std::uint8_t>>& map,
                         std::string session_id) {
    while (auto chunk = data->recv()) {
        auto buffers = map.write();
        append_output((*buffers)[session_id], *chunk);
    }
}

// Takes out of the state every session that follows `device_id`, holds `port` open
// or runs under `session_id`, stops it and removes its entries. A device stays
// locked by its old session otherwise, and the page starts a new session for a
// device whenever it has lost track of the old one.
void stop_older_sessions(AppState& state, const std::string& session_id, const std::string& device_id,
                         const std::optional<std::string>& port) {
    std::vector<std::pair<std::string, std::shared_ptr<SessionSender>>> older;
    {
        auto senders = state.serial_senders.write();
        for (auto it = senders->begin(); it != senders->end();) {
            const auto& s = it->second;
            const bool same = it->first == session_id || s->device_id() == device_id ||
                              (port && s->connected_port() == port);
            if (same) {
                older.emplace_back(it->first, s);
                it = senders->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [id, s] : older) {
        s->stop();  // its forwarders have ended once this returns
        state.serial_buffers.write()->erase(id);
        state.serial_statuses.write()->erase(id);
    }
}

Result<Json> start_serial_session(CommandContext& ctx) {
    (void)ctx.text("profileId");  // required, but every session runs with fixed quick settings
    const std::string device_id = ctx.text("deviceInstanceId");
    const std::string session_id = ctx.text("sessionId");
    const std::uint32_t baud = ctx.opt_u32("baudRate").value_or(kDefaultBaud);
    if (baud == 0) return fail("Invalid baud rate: 0");
    AppState& state = ctx.state();

    // The page's id is only ever compared with listed devices, never opened as a path.
    const std::optional<std::string> port = find_port_by_instance_id(device_id);
    stop_older_sessions(state, session_id, device_id, port);
    if (port) {
        if (auto probe = probe_serial_port(*port, baud); !probe)
            return fail("Cannot open port (Busy or Access Denied): " + probe.error().text());
    }

    auto statuses = std::make_shared<StatusChannel>(kStatusCapacity);
    auto data = std::make_shared<DataChannel>(kDataCapacity);
    auto commands = std::make_shared<CommandChannel>(kCommandCapacity);
    state.serial_buffers.write()->insert_or_assign(session_id, std::vector<std::uint8_t>{});
    state.serial_statuses.write()->insert_or_assign(session_id, std::string("Searching"));

    SerialSession session{device_id, baud, TxFraming{}, statuses, data, commands};
    auto supervisor = std::make_unique<Supervisor>(std::move(session));
    std::vector<std::thread> forwarders;
    forwarders.emplace_back(forward_serial_status, statuses, std::ref(state.serial_statuses), session_id);
    forwarders.emplace_back(forward_serial_data, data, std::ref(state.serial_buffers), session_id);
    auto sender = std::make_shared<SessionSender>(device_id, commands, std::move(supervisor), std::move(forwarders));

    std::shared_ptr<SessionSender> replaced;
    {
        auto senders = state.serial_senders.write();
        auto& slot = (*senders)[session_id];
        replaced = std::exchange(slot, sender);
    }
    if (replaced) replaced->stop();  // a start under the same id that raced with this one
    return Json("Started");
}

std::shared_ptr<SessionSender> find_sender(AppState& state, const std::string& session_id) {
    auto senders = state.serial_senders.read();
    auto it = senders->find(session_id);
    return it == senders->end() ? nullptr : it->second;
}

Result<Json> send_serial_data(CommandContext& ctx) {
    const std::string session_id = ctx.text("sessionId");
    std::string data = ctx.text("data");
    auto sender = find_sender(ctx.state(), session_id);
    if (!sender) return fail("Session not found");
    // The wait for room happens outside the map lock, so only this session's callers wait.
    if (!sender->send(WriteBytes{std::move(data)})) return fail("Closed");
    return Json(nullptr);
}

Result<Json> toggle_serial_pin(CommandContext& ctx) {
    const std::string session_id = ctx.text("sessionId");
    const std::string pin = ctx.text("pin");
    const bool enabled = ctx.flag("enabled");
    auto sender = find_sender(ctx.state(), session_id);
    if (!sender) return fail("Session not found");
    SerialCommand cmd;
    if (pin == "dtr") cmd = SetDtr{enabled};
    else if (pin == "rts") cmd = SetRts{enabled};
    else return fail("Invalid pin");
    // A line can only be set on an open port; a change asked for meanwhile is not kept.
    if (!sender->connected_port()) return fail("Not connected");
    if (!sender->send(std::move(cmd))) return fail("Closed");
    return Json(nullptr);
}

Result<Json> poll_serial(CommandContext& ctx) {
    const std::string session_id = ctx.text("sessionId");
    AppState& state = ctx.state();
    std::string data;
    std::string status = "Disconnected";
    {
        auto buffers = state.serial_buffers.write();
        if (auto it = buffers->find(session_id); it != buffers->end() && !it->second.empty()) {
            data = base64_encode(it->second);
            it->second.clear();  // keeps its capacity for the next burst
        }
        auto statuses = state.serial_statuses.read();
        if (auto it = statuses->find(session_id); it != statuses->end()) status = it->second;
    }
    return Json{{"data", std::move(data)}, {"status", std::move(status)}};
}

}  // namespace

void register_serial_commands(Dispatcher& d) {
    d.add("list_serial_devices", [](CommandContext&) -> Result<Json> { return to_json(enumerate_serial_ports()); });
    d.add("start_serial_session", start_serial_session);
    d.add("send_serial_data", send_serial_data);
    d.add("poll_serial", poll_serial);
    d.add("toggle_serial_pin", toggle_serial_pin);
}

}  // namespace pal
