/*
 * Turns a JSON payload into a checked login, and a login into a host record. Reading has two
 * steps: the shape and types are settled first, stopping at the first fault, then the host and
 * user names are checked, so no payload comes back whose names failed. Building the record checks
 * nothing itself and copies what it is given.
 */
#include "connection/quick_connect.hpp"

#include <array>
#include <string_view>

#include "config/host_checks.hpp"

namespace pal {

namespace {

constexpr std::string_view kRecord = "struct QuickConnectPayload";
// The order matters: an array payload is read by these positions, and read_field picks member and
// type by the same index, so the port must stay last.
constexpr std::array<std::string_view, 4> kFields = {"host", "user", "pass", "port"};

VoidResult read_field(std::size_t index, const Json& v, QuickConnectPayload& out) {
    if (index < 3) {
        if (!v.is_string()) return fail(invalid_type_text(describe_json_value(v), "a string"));
        (index == 0 ? out.host : index == 1 ? out.user : out.pass) = v.get<std::string>();
        return {};
    }
    // The range is tested before the cast to 16 bits, which would otherwise wrap: 65536 would
    // become 0.
    bool fits = (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) ||
                (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535);
    if (fits) {
        out.port = static_cast<std::uint16_t>(v.get<std::int64_t>());
        return {};
    }
    // An integer out of range, such as 70000 or -1, gets a value error; 22.5 or a string gets a
    // type error.
    if (v.is_number_integer()) return fail("invalid value: " + describe_json_value(v) + ", expected u16");
    return fail(invalid_type_text(describe_json_value(v), "u16"));
}

Result<QuickConnectPayload> read_fields(const Json& v) {
    QuickConnectPayload out;
    if (v.is_object()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto it = v.find(kFields[i]);
            if (it == v.end()) return fail("missing field `" + std::string(kFields[i]) + "`");
            if (auto r = read_field(i, *it, out); !r) return fail(r.error());
        }
        return out;
    }
    if (v.is_array()) {
        if (v.size() != kFields.size())
            return fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(kRecord) +
                        " with 4 elements");
        for (std::size_t i = 0; i < kFields.size(); ++i)
            if (auto r = read_field(i, v[i], out); !r) return fail(r.error());
        return out;
    }
    return fail(invalid_type_text(describe_json_value(v), kRecord));
}

}  // namespace

Result<QuickConnectPayload> read_quick_connect_payload(const Json& v) {
    auto read = read_fields(v);
    if (!read) return read;
    if (auto r = config::check_names(read->host, read->user); !r) return fail(r.error());
    return read;
}

config::HostConfig quick_connect_host(const QuickConnectPayload& p) {
    config::HostConfig h;
    h.id = Uuid::nil();
    h.name = p.user + "@" + p.host;
    h.group = "Quick Connect";
    h.hostname = p.host;
    h.port = p.port;
    h.username = p.user;
    h.password = p.pass;
    h.enable_monitoring = true;
    return h;
}

}  // namespace pal
