// Commands: sftp_sync_dry_run, sftp_sync_execute, check_local_tools.
#include "app/sftp_sources.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "connection/sftp/client.hpp"
#include "sync/action_reader.hpp"
#include "sync/dry_run.hpp"
#include "sync/execute.hpp"
#include "sync/plan.hpp"
#include "sync/tool_probe.hpp"

namespace pal {

void register_sync_commands(Dispatcher& d) {
    // The session is resolved first and held to the end, the local walk included.
    d.add("sftp_sync_dry_run", [](CommandContext& ctx) -> Result<Json> {
        // The arguments are read before the session is looked up, so a bad one ends the command
        // without a connection being made.
        auto host_id = ctx.text("hostId");
        auto local_path = ctx.file_path("localPath");
        auto remote_path = ctx.file_path("remotePath");
        auto mode = ctx.text("mode");
        auto excludes = ctx.text_array("excludes");
        auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
        if (!handle) return fail(handle.error());
        // Only computes the plan and returns it to the page; it is not kept here for a later
        // execute.
        auto plan = sync::dry_run(handle->client(), local_path, remote_path, mode, excludes);
        if (!plan) return fail(plan.error());
        return sync::to_json(*plan);
    });

    d.add("sftp_sync_execute", [](CommandContext& ctx) -> Result<Json> {
        auto host_id = ctx.text("hostId");
        auto local_base = ctx.file_path("localBase");
        auto remote_base = ctx.file_path("remoteBase");
        // The actions come from the page as JSON and are turned into typed records before any
        // session is opened. The command works from this list alone, not from a plan remembered
        // from the dry run.
        auto actions = ctx.record<std::vector<sync::SyncAction>>("actions", sync::sync_actions_from_value);
        // Unlike the file commands, neither sync command has a branch for "LOCAL": the id goes
        // straight to the session lookup.
        auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
        if (!handle) return fail(handle.error());
        if (auto r = sync::execute_plan(handle->client(), local_base, remote_base, actions); !r) return fail(r.error());
        return Json(nullptr);
    });

    // Runs both programs on this worker, one after the other; never fails.
    d.add("check_local_tools", [](CommandContext&) -> Result<Json> { return sync::to_json(sync::check_local_tools()); });
}

}  // namespace pal
