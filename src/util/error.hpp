#pragma once
// One error type for the whole back end: a text that carries its context
// ("Failed to open SSH channel: " + cause). It becomes a plain string only at
// the command boundary.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pal {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // "prefix" followed directly by the cause's text.
    static Error with_context(std::string_view prefix, const Error& cause) {
        return Error(std::string(prefix) + cause.text_);
    }
    static Error with_context(std::string_view prefix, std::string_view cause) {
        return Error(std::string(prefix) + std::string(cause));
    }

    const std::string& text() const { return text_; }

private:
    std::string text_;
};

template <class T>
using Result = std::expected<T, Error>;

using VoidResult = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string_view prefix, const Error& cause) {
    return std::unexpected<Error>(Error::with_context(prefix, cause));
}

// errno as text, the way the C library words it.
std::string errno_text(int err);

}  // namespace pal
