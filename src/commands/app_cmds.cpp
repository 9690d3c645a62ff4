/*
 * Registers the commands for exit, clipboard, lock state, master password, configuration, saved
 * hosts and serial devices. The handlers capture nothing and reach the Host or the ConfigStore
 * through the CommandContext of the call. Bad arguments leave as a thrown ArgumentError, failed
 * store work as a returned error, and success without data as JSON null. The two public functions
 * register separate sets, so both have to run before those commands can be called.
 */
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "host_port/host.hpp"
#include "commands/registry.hpp"
#include "config/host_checks.hpp"
#include "config/inventory_tree.hpp"
#include "config/security.hpp"
#include "config/store.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace pal {

void register_app_commands(Dispatcher& d) {
    d.add("force_app_exit", [](CommandContext& ctx) -> Result<Json> {
        // The host flushes the log and ends the process with code 0; the answer may never arrive.
        ctx.host().exit(0);
        return Json(nullptr);
    });
    // The terminals' right-click paste asks here when the web view's own read finds
    // nothing: that read takes only text/plain, which many X programs do not offer.
    // Their middle click asks for the primary selection, which the page cannot read.
    d.add("read_clipboard_text", [](CommandContext& ctx) -> Result<Json> {
        auto selection = ctx.opt_text("selection");
        if (selection && *selection != "clipboard" && *selection != "primary")
            ctx.throw_invalid("selection", "expected \"clipboard\" or \"primary\"");
        // An absent or null selection never equals "primary", so it falls to the clipboard.
        // Finding no text is answered with null, not with an error.
        auto text = ctx.host().clipboard_text(selection == "primary" ? Selection::Primary : Selection::Clipboard);
        return text ? Json(*text) : Json(nullptr);
    });
}

namespace {

constexpr std::string_view kLogTarget = "palisandrix::commands::app_cmds";

config::ConfigStore& store_of(CommandContext& ctx) { return *ctx.state().store; }

void register_lock_commands(Dispatcher& d) {
    d.add("get_lock_status", [](CommandContext& ctx) -> Result<Json> { return Json(store_of(ctx).is_locked()); });

    d.add("get_security_status", [](CommandContext& ctx) -> Result<Json> {
        // Looks at the key file, not at the store's lock state, so it tells whether a password is
        // set rather than whether the app is locked now.
        return Json(config::key_file_is_encrypted(store_of(ctx).key_path()));
    });

    d.add("unlock_app", [](CommandContext& ctx) -> Result<Json> {
        auto password = ctx.text("password");
        auto r = store_of(ctx).unlock(password);
        if (!r) return fail(r.error());
        return Json(true);
    });

    d.add("set_master_password", [](CommandContext& ctx) -> Result<Json> {
        auto old_pass = ctx.opt_text("oldPass");
        // Absent or null means that the password is to be removed, and skips the length test
        // below. A given one must pass both halves: "abc" fails on size, four spaces fail on the
        // trim.
        auto new_pass = ctx.opt_text("newPass");
        auto& store = store_of(ctx);
        if (store.is_locked()) return fail("Application is locked");
        // A blank password would leave the key unprotected while the user thinks it is set.
        if (new_pass && (new_pass->size() < 4 || trim_unicode(*new_pass).empty()))
            return fail("Password too short");
        // The key already in memory is what set_key_password() gets further down, so a new
        // password does not mean a new data key.
        auto key = store.current_key();
        if (!key) return fail("Internal Error: Key not loaded");
        // Changing or removing a set password takes the current one, proven by unwrapping.
        if (config::key_file_is_encrypted(store.key_path())) {
            if (!old_pass) return fail("Invalid Password");
            // Only success matters here: the unwrapped key is dropped. This must stay ahead of
            // set_key_password(), or a wrong old password would be noticed too late.
            auto unwrapped = config::unlock_data_key(store.key_path(), *old_pass);
            if (!unwrapped) return fail(unwrapped.error());
        }
        auto r = config::set_key_password(store.key_path(), *key, new_pass);
        if (!r) return fail(r.error());
        return Json(nullptr);
    });
}

void register_inventory_commands(Dispatcher& d) {
    d.add("get_app_config", [](CommandContext& ctx) -> Result<Json> {
        auto& store = store_of(ctx);
        // Locked is an error here, with this exact text, while get_inventory_tree answers an empty
        // array.
        if (store.is_locked()) return fail("LOCKED");
        return config::app_config_to_value(store.snapshot());
    });

    d.add("save_app_config", [](CommandContext& ctx) -> Result<Json> {
        // Parsing and checking both happen in the reader, so either failure becomes an argument
        // error that names `config`, and nothing is saved.
        auto cfg = ctx.record<config::AppConfig>("config", [](const Json& v) -> Result<config::AppConfig> {
            auto c = config::app_config_from_value(v);
            if (!c) return c;
            if (auto r = config::check_app_config(*c); !r) return fail(r.error());
            return c;
        });
        auto r = store_of(ctx).save_app_config(cfg);
        if (!r) return fail(r.error());
        return Json(nullptr);
    });

    d.add("save_ssh_host", [](CommandContext& ctx) -> Result<Json> {
        auto name = ctx.text("name");
        auto host = ctx.text("host");
        auto user = ctx.text("user");
        auto pass = ctx.text("pass");
        auto port = ctx.u16("port");
        auto color = ctx.opt_text("color");
        // The id of a saved host whose password the new one takes when `pass` is empty:
        // "Connect & Save" from an edit, whose form never holds the saved password.
        auto pass_from = ctx.opt_text("passFrom");
        // Host and user are checked in separate calls so that the error names the right argument.
        if (auto r = config::check_names(host, {}); !r) ctx.throw_invalid("host", r.error().text());
        if (auto r = config::check_names({}, user); !r) ctx.throw_invalid("user", r.error().text());
        std::optional<std::string> password = std::move(pass);
        if (pass_from) {
            // Parsed even when `pass` is filled, so a malformed id fails the call either way.
            // Whether the host exists is tested only when its password is needed.
            auto from = Uuid::parse_text(*pass_from);
            if (!from) return fail("Invalid UUID");
            auto& store = store_of(ctx);
            // While locked the save below gives the store's own refusal.
            if (password->empty() && !store.is_locked()) {
                // The snapshot is a local copy, so moving the password out of it below leaves the
                // store's own entry as it was.
                auto inventory = store.snapshot();
                auto it = inventory.hosts.find(*from);
                if (it == inventory.hosts.end()) return fail("Host config not found");
                password = std::move(it->second.password);
            }
        }
        // Has to come before the fields are filled, because name, host and user are moved from
        // there.
        log::info(kLogTarget, "Saving SSH Host: {} ({}@{}:{})", name, user, host, port);
        config::HostConfig h;
        // A new id each time, so this adds a host and never overwrites the one `passFrom` names.
        h.id = Uuid::random_v4();
        h.name = std::move(name);
        h.group = "Saved";
        h.hostname = std::move(host);
        h.port = port;
        h.username = std::move(user);
        h.password = std::move(password);
        // Nothing but the password is taken over from the `passFrom` host; a key path it may have
        // is not.
        h.key_path = std::nullopt;
        h.enable_monitoring = true;
        h.color = std::move(color);
        auto r = store_of(ctx).save_host(h);
        if (!r) {
            log::error(kLogTarget, "Failed to update config store: {}", r.error().text());
            return fail(r.error());
        }
        return Json(nullptr);
    });

    d.add("delete_ssh_host", [](CommandContext& ctx) -> Result<Json> {
        auto id_text = ctx.text("id");
        // A malformed id is refused before the store is asked to delete anything.
        auto id = Uuid::parse_text(id_text);
        if (!id) return fail("Invalid UUID");
        auto r = store_of(ctx).delete_host(*id);
        if (!r) return fail(r.error());
        return Json(nullptr);
    });

    d.add("save_serial_device", [](CommandContext& ctx) -> Result<Json> {
        auto instance_id = ctx.text("instanceId");
        auto friendly_name = ctx.text("friendlyName");
        auto color = ctx.opt_text("color");
        // The lock state is not tested here; an error from the store is passed on as it is.
        auto r = store_of(ctx).save_serial_device(instance_id, friendly_name, color);
        if (!r) return fail(r.error());
        return Json(nullptr);
    });

    d.add("get_inventory_tree", [](CommandContext& ctx) -> Result<Json> {
        auto& store = store_of(ctx);
        // A caller that must tell a locked store from one without entries has to ask
        // get_lock_status.
        if (store.is_locked()) return Json::array();
        return config::inventory_tree_to_json(config::build_inventory_tree(store.snapshot()));
    });
}

}  // namespace

void register_config_commands(Dispatcher& d) {
    register_lock_commands(d);
    register_inventory_commands(d);
}

}  // namespace pal
