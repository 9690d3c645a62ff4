#pragma once
// Routes a named call with a JSON object of arguments to its command, runs it on
// the worker pool and answers exactly once: the compact JSON answer, or an error text.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace pal {

struct AppState;
class Host;

// Thrown by argument extraction; the dispatcher answers its text.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CommandContext {
public:
    CommandContext(std::string_view name, const Json& args, AppState& state)
        : name_(name), args_(args), state_(state) {}

    AppState& state() const { return state_; }
    Host& host() const;
    const std::string& name() const { return name_; }

    // Required arguments: absent or of the wrong type throws ArgumentError.
    std::string text(std::string_view key) const;
    bool flag(std::string_view key) const;
    std::uint16_t u16(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::vector<std::string> text_array(std::string_view key) const;
    // A file name or path from the page, as the bytes it names (util/file_names.hpp).
    std::string file_path(std::string_view key) const;
    const Json& value(std::string_view key) const;  // any JSON value, required

    // Optional arguments: absent or null gives nullopt.
    std::optional<std::string> opt_text(std::string_view key) const;
    std::optional<std::uint16_t> opt_u16(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    const Json* opt_value(std::string_view key) const;

    // A record read by `reader`, whose error text becomes the reason of the argument error.
    template <class T, class Reader>
    T record(std::string_view key, Reader&& reader) const {
        const Json& v = value(key);
        Result<T> r = reader(v);
        if (!r) throw_invalid(key, r.error().text());
        return std::move(*r);
    }
    template <class T, class Reader>
    std::optional<T> opt_record(std::string_view key, Reader&& reader) const {
        const Json* v = opt_value(key);
        if (!v) return std::nullopt;
        Result<T> r = reader(*v);
        if (!r) throw_invalid(key, r.error().text());
        return std::move(*r);
    }

    [[noreturn]] void throw_invalid(std::string_view key, std::string_view reason) const;

private:
    const Json* find(std::string_view key) const;
    [[noreturn]] void throw_missing(std::string_view key) const;
    // A path argument with a NUL in it throws ArgumentError.
    void check_path(std::string_view key, const Json& v) const;

    std::string name_;
    const Json& args_;
    AppState& state_;
};

using CommandFn = std::function<Result<Json>(CommandContext&)>;

struct Reply {
    bool ok = false;
    std::string body;  // ok: the answer as compact JSON text; else the error text
};

class Dispatcher {
public:
    explicit Dispatcher(AppState& state) : state_(state) {}

    void add(std::string name, CommandFn fn);
    bool has(std::string_view name) const;
    std::vector<std::string> names() const;

    // Starts the command on the worker pool and returns true, or returns false for an
    // unknown name without calling `reply`. `reply` is called exactly once.
    bool invoke(std::string_view name, Json args, std::function<void(Reply)> reply);

    // Like invoke, but answers an unknown name with "Command NAME not found".
    void dispatch(std::string_view name, Json args, std::function<void(Reply)> reply);

    // Runs the command on the calling thread (tests and benchmarks).
    Reply call(std::string_view name, const Json& args);

private:
    Reply run(const CommandFn& fn, std::string_view name, const Json& args);
    Reply run_unchecked(const CommandFn& fn, std::string_view name, const Json& args);

    AppState& state_;
    std::unordered_map<std::string, CommandFn> commands_;
};

std::string command_not_found(std::string_view name);

}  // namespace pal
