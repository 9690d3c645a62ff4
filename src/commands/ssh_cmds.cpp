// SSH terminal commands: connect_ssh, send_ssh_data, poll_ssh, resize_ssh_session,
// disconnect_ssh, exec_ssh_silent.
#include <memory>
#include <string>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "host_port/host.hpp"
#include "commands/registry.hpp"
#include "connection/quick_connect.hpp"
#include "config/store.hpp"
#include "connection/manager.hpp"
#include "connection/shell_task.hpp"
#include "connection/ssh_shell.hpp"
#include "monitor/engine.hpp"
#include "util/utf8.hpp"

namespace pal {

namespace {

using connection::SshShell;

std::shared_ptr<SshShell> find_shell(AppState& state, const std::string& session_id) {
    auto sessions = state.ssh_sessions.read();
    auto it = sessions->find(session_id);
    return it == sessions->end() ? nullptr : it->second;
}

Result<Json> connect_ssh(CommandContext& ctx) {
    auto session_id = ctx.text("sessionId");
    auto host_id = ctx.text("hostId");
    auto payload = ctx.opt_record<QuickConnectPayload>("payload", read_quick_connect_payload);
    AppState& state = ctx.state();

    config::HostConfig host;
    if (auto id = Uuid::parse(host_id)) {
        auto inventory = state.store->snapshot();
        auto it = inventory.hosts.find(*id);
        if (it == inventory.hosts.end()) return fail("Host config not found");
        host = it->second;
    } else if (payload) {
        host = quick_connect_host(*payload);
    } else {
        return fail("Invalid Host ID");
    }

    (void)ctx.host().emit("debug-log", Json("Connecting session " + session_id + " to " + host.hostname + "..."));

    // The primary's lease keeps the login at hand until the shell's own lease holds it.
    auto primary = connection::get_or_connect_primary(state.connections, state.data_dir, host);
    if (!primary) return fail("SSH Error: ", primary.error());
    // On the primary, or on a further connection once the server's session limit is reached.
    Result<std::shared_ptr<connection::SshChannel>> opened = fail(std::string());
    auto conn = connection::on_pooled_connection(state.connections, primary->connection, connection::ChannelUse::Terminal,
                                                 [&](const std::shared_ptr<connection::SshConnection>& c) {
                                                     auto why = connection::OpenRefusal::None;
                                                     opened = c->open_shell(&why);
                                                     return why;
                                                 });
    if (!conn) return fail("Channel Error: ", conn.error());
    if (!opened) return fail("Channel Error: ", opened.error());
    auto channel = connection::with_lease(std::move(*opened), std::move(conn->lease));

    auto resize = std::make_shared<connection::ResizeQueue>(connection::kResizeQueueCapacity);
    auto shell = std::make_shared<SshShell>(conn->connection, channel, resize);
    // Started before the insert so the stored shell is complete when others see it.
    shell->set_metrics(monitor::start_metrics_task(state.host, state.connections, session_id, conn->connection));
    {
        auto sessions = state.ssh_sessions.write();
        (*sessions)[session_id] = shell;  // a shell stored under this id is replaced
    }
    // The metrics of a shell that has gone stop with it; a weak handle, since the
    // terminal may be disconnected (and its task dropped) before that.
    std::weak_ptr<StoppableTask> metrics = shell->metrics();
    connection::start_shell_channel_task(ctx.host(), session_id, channel, resize, conn->connection, [metrics] {
        if (auto m = metrics.lock()) m->stop();
    });
    return Json("Connected");
}

Result<Json> send_ssh_data(CommandContext& ctx) {
    auto session_id = ctx.text("sessionId");
    auto data = ctx.text("data");
    // Queuing never waits on the network, so holding the write lock keeps every
    // terminal's keystrokes in call order without holding up other terminals.
    auto sessions = ctx.state().ssh_sessions.write();
    auto it = sessions->find(session_id);
    if (it == sessions->end()) return fail("Session not found");
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (!it->second->channel()->write_nowait(bytes)) return fail("Failed to write");
    return Json(nullptr);
}

Result<Json> resize_ssh_session(CommandContext& ctx) {
    auto session_id = ctx.text("sessionId");
    auto rows = ctx.u32("rows");
    auto cols = ctx.u32("cols");
    auto shell = find_shell(ctx.state(), session_id);
    if (!shell) return fail("Session not found");
    // The put may wait for a free place; the map lock is not held meanwhile.
    shell->resize(rows, cols);
    return Json(nullptr);
}

Result<Json> exec_ssh_silent(CommandContext& ctx) {
    auto session_id = ctx.text("sessionId");
    auto command = ctx.text("command");
    auto shell = find_shell(ctx.state(), session_id);
    if (!shell) return fail("Session not found");
    Result<std::shared_ptr<connection::SshChannel>> channel = fail(std::string());
    auto conn = connection::on_pooled_connection(ctx.state().connections, shell->connection(), connection::ChannelUse::Terminal,
                                                 [&](const std::shared_ptr<connection::SshConnection>& c) {
                                                     auto why = connection::OpenRefusal::None;
                                                     channel = c->open_channel(std::chrono::milliseconds(0), &why);
                                                     return why;
                                                 });
    if (!conn) return fail("Failed to open channel: ", conn.error());
    if (!channel) return fail("Failed to open channel: ", channel.error());
    auto held = connection::with_lease(std::move(*channel), std::move(conn->lease));
    if (auto r = held->request_exec(command); !r) return fail("Exec failed: ", r.error());
    auto out = connection::collect_exec_output(*held, std::chrono::milliseconds(0));
    if (!out) return fail("Exec failed: ", out.error());
    return Json(utf8_lossy(*out));
}

Result<Json> disconnect_ssh(CommandContext& ctx) {
    auto session_id = ctx.text("sessionId");
    std::shared_ptr<SshShell> shell;
    {
        auto sessions = ctx.state().ssh_sessions.write();
        auto it = sessions->find(session_id);
        if (it != sessions->end()) {
            shell = std::move(it->second);
            sessions->erase(it);
        }
    }
    // Close the shell channel and stop the probe, or every closed tab would keep
    // both and the server's per-connection session limit would soon refuse terminals.
    if (shell) shell->shut_down();
    return Json(nullptr);
}

Result<Json> poll_ssh(CommandContext& ctx) {
    (void)ctx.text("sessionId");
    Json out = Json::object();
    out["data"] = "";
    out["metrics"] = nullptr;
    return out;
}

}  // namespace

void register_ssh_commands(Dispatcher& d) {
    d.add("connect_ssh", connect_ssh);
    d.add("send_ssh_data", send_ssh_data);
    d.add("poll_ssh", poll_ssh);
    d.add("resize_ssh_session", resize_ssh_session);
    d.add("disconnect_ssh", disconnect_ssh);
    d.add("exec_ssh_silent", exec_ssh_silent);
}

}  // namespace pal
