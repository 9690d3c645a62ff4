/*
 * Finds commands by name, runs them and turns a result, an error or an exception into a Reply.
 * invoke() and dispatch() post the work to the pool while call() stays on the caller's thread, but
 * all of them go through run() and run_unchecked(). A command reads its JSON arguments through
 * CommandContext, whose getters throw ArgumentError, so it needs no handling of its own for bad
 * arguments. The command table has no lock, so add() must be finished before the first invoke().
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <limits>

#include "app/app_state.hpp"
#include "util/file_names.hpp"
#include "util/utf8.hpp"
#include "util/worker_pool.hpp"

namespace pal {

namespace {

// Arguments that name a file or folder, here or on a server. The C calls and the
// server's own stop at a NUL byte, so such a path would name another file.
bool is_path_argument(std::string_view key) {
    // Matched exactly, case included. A command that takes a path under a new key needs that key
    // here, or check_path() lets a NUL through.
    static constexpr std::string_view kKeys[] = {"path",       "src",       "dst",       "localPath",
                                                 "remotePath", "localBase", "remoteBase"};
    return std::ranges::find(kKeys, key) != std::end(kKeys);
}

// Integer of at most `max`; nullopt with `reason` set otherwise.
std::optional<std::uint64_t> unsigned_in_range(const Json& v, std::uint64_t max, std::string_view type_name,
                                               std::string& reason) {
    // Tested first because is_number_integer() is also true for unsigned values. With a max of
    // 65535, 70000 gives "invalid value: integer `70000`, expected u16".
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n <= max) return n;
        reason = "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type_name);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
        if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
        reason = "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type_name);
        return std::nullopt;
    }
    // Floats end up here too, even 22.0, along with strings, null and the rest.
    reason = invalid_type_text(describe_json_value(v), type_name);
    return std::nullopt;
}

}  // namespace

// state_.host must be set before a command asks for it; there is no null test.
Host& CommandContext::host() const { return *state_.host; }

const Json* CommandContext::find(std::string_view key) const {
    // Arguments that are not an object count as having no keys, so a required one is reported as
    // missing. The returned pointer leads into args_ and lasts only as long as the call's
    // arguments.
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

void CommandContext::throw_invalid(std::string_view key, std::string_view reason) const {
    throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + name_ + "`: " + std::string(reason));
}

void CommandContext::throw_missing(std::string_view key) const {
    // The key and command appear twice: "invalid args `id` for command `delete_ssh_host`: command
    // delete_ssh_host missing required key id".
    throw_invalid(key, "command " + name_ + " missing required key " + std::string(key));
}

const Json& CommandContext::value(std::string_view key) const {
    // A null counts as present here, so the typed getters refuse it for its type, not as missing.
    const Json* v = find(key);
    if (!v) throw_missing(key);
    return *v;
}

const Json* CommandContext::opt_value(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return nullptr;
    return v;
}

std::string CommandContext::text(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_string()) throw_invalid(key, invalid_type_text(describe_json_value(v), "a string"));
    check_path(key, v);
    return v.get<std::string>();
}

void CommandContext::check_path(std::string_view key, const Json& v) const {
    // get_ref needs a string, so callers check the type first.
    if (is_path_argument(key) && v.get_ref<const std::string&>().find('\0') != std::string::npos)
        throw_invalid(key, "the path contains a NUL character");
}

bool CommandContext::flag(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_boolean()) throw_invalid(key, invalid_type_text(describe_json_value(v), "a boolean"));
    return v.get<bool>();
}

std::uint16_t CommandContext::u16(std::string_view key) const {
    std::string reason;
    auto n = unsigned_in_range(value(key), std::numeric_limits<std::uint16_t>::max(), "u16", reason);
    if (!n) throw_invalid(key, reason);
    return static_cast<std::uint16_t>(*n);
}

std::uint32_t CommandContext::u32(std::string_view key) const {
    std::string reason;
    auto n = unsigned_in_range(value(key), std::numeric_limits<std::uint32_t>::max(), "u32", reason);
    if (!n) throw_invalid(key, reason);
    return static_cast<std::uint32_t>(*n);
}

std::vector<std::string> CommandContext::text_array(std::string_view key) const {
    const Json& v = value(key);
    if (!v.is_array()) throw_invalid(key, invalid_type_text(describe_json_value(v), "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        // One element of the wrong type fails the whole call; an empty array gives an empty
        // vector.
        if (!e.is_string()) throw_invalid(key, invalid_type_text(describe_json_value(e), "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

std::string CommandContext::file_path(std::string_view key) const {
    auto bytes = file_name_bytes(text(key));  // text() refuses a NUL in a path argument
    if (!bytes) throw_invalid(key, bytes.error().text());
    return std::move(*bytes);
}

std::optional<std::string> CommandContext::opt_text(std::string_view key) const {
    const Json* v = opt_value(key);
    if (!v) return std::nullopt;
    // Only an absent or null value is optional; any other type still throws.
    if (!v->is_string()) throw_invalid(key, invalid_type_text(describe_json_value(*v), "a string"));
    check_path(key, *v);
    return v->get<std::string>();
}

std::optional<std::uint16_t> CommandContext::opt_u16(std::string_view key) const {
    // Null has to be caught here, since u16() would refuse it as the wrong type.
    if (!opt_value(key)) return std::nullopt;
    return u16(key);
}

std::optional<std::uint32_t> CommandContext::opt_u32(std::string_view key) const {
    if (!opt_value(key)) return std::nullopt;
    return u32(key);
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

// Adding a name again replaces the earlier command.
void Dispatcher::add(std::string name, CommandFn fn) { commands_[std::move(name)] = std::move(fn); }

bool Dispatcher::has(std::string_view name) const { return commands_.contains(std::string(name)); }

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    // The order is that of the hash table, so a caller that needs a stable list must sort it.
    for (const auto& [n, _] : commands_) out.push_back(n);
    return out;
}

// Every error text leaves the back end here. It carries outside bytes (a server's
// message, a file name, a path as given), and the web view gives no answer at all
// for a text that is not UTF-8.
Reply Dispatcher::run(const CommandFn& fn, std::string_view name, const Json& args) {
    Reply r = run_unchecked(fn, name, args);
    if (!r.ok) r.body = utf8_lossy(r.body);
    return r;
}

Reply Dispatcher::run_unchecked(const CommandFn& fn, std::string_view name, const Json& args) {
    try {
        CommandContext ctx(name, args, state_);
        Result<Json> r = fn(ctx);
        // dump_json runs inside the try, so a throw from it becomes an error reply too.
        if (r) return {true, dump_json(*r)};
        return {false, r.error().text()};
    } catch (const ArgumentError& e) {
        // Caught before its base std::exception, so the text goes out without the "Internal error:
        // " prefix.
        return {false, e.what()};
    } catch (const std::exception& e) {
        return {false, std::string("Internal error: ") + e.what()};
    } catch (...) {
        // Catches what does not derive from std::exception, so the caller still gets a reply.
        return {false, "Internal error"};
    }
}

bool Dispatcher::invoke(std::string_view name, Json args, std::function<void(Reply)> reply) {
    auto it = commands_.find(std::string(name));
    if (it == commands_.end()) return false;
    const CommandFn* fn = &it->second;  // the table is fixed once the app runs
    // The job runs after invoke() has returned, so it owns the name, the arguments and the
    // callback; a string_view could dangle by then.
    state_.pool->post([this, fn, name = std::string(name), args = std::move(args), reply = std::move(reply)] {
        reply(run(*fn, name, args));
    });
    return true;
}

void Dispatcher::dispatch(std::string_view name, Json args, std::function<void(Reply)> reply) {
    // `reply` is copied, not moved, because it is still needed when invoke() returns false. That
    // answer comes on the calling thread, not on a worker.
    if (!invoke(name, std::move(args), reply)) reply({false, command_not_found(name)});
}

Reply Dispatcher::call(std::string_view name, const Json& args) {
    auto it = commands_.find(std::string(name));
    if (it == commands_.end()) return {false, command_not_found(name)};
    // Does not touch state_.pool, so it also works when no pool is set.
    return run(it->second, name, args);
}

}  // namespace pal
