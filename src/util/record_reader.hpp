#pragma once
// Building blocks of the strict record readers, written once for both sources
// (TextSource and ValueSource). Error texts follow one pattern:
//   invalid type: <found>, expected <what>     invalid value: <found>, expected <what>
//   missing field `x`     duplicate field `x`     invalid length N, expected <what>
#include <bitset>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_source.hpp"
#include "util/uuid.hpp"

namespace pal::strict_json {

template <class S>
Error invalid_type(S& s, std::string_view expected) {
    auto found = s.describe();
    if (!found) return found.error();
    return s.error(invalid_type_text(*found, expected));
}

template <class S>
Result<std::string> read_text(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::String) return std::unexpected(invalid_type(s, "a string"));
    return s.string();
}

// An integer without fraction or exponent within T's range; "u16" and the like name T.
template <class T, class S>
Result<T> read_uint(S& s, std::string_view type_name) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::Number) return std::unexpected(invalid_type(s, type_name));
    auto n = s.number();
    if (!n) return std::unexpected(n.error());
    switch (n->form) {
        case JsonNumber::Form::Unsigned:
            if (n->u <= std::numeric_limits<T>::max()) return static_cast<T>(n->u);
            return std::unexpected(s.error("invalid value: integer `" + std::to_string(n->u) + "`, expected " +
                                           std::string(type_name)));
        case JsonNumber::Form::Negative:
            return std::unexpected(s.error("invalid value: integer `" + std::to_string(n->i) + "`, expected " +
                                           std::string(type_name)));
        case JsonNumber::Form::Float:
            return std::unexpected(s.error(invalid_type_text(describe_json_value(Json(n->f)), type_name)));
    }
    return std::unexpected(s.error("invalid number"));
}

template <class S>
Result<bool> read_flag(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::Bool) return std::unexpected(invalid_type(s, "a boolean"));
    return s.boolean();
}

template <class S>
Result<Uuid> read_uuid(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::String) return std::unexpected(invalid_type(s, "a UUID string"));
    auto text = s.string();
    if (!text) return std::unexpected(text.error());
    auto u = Uuid::parse_text(*text);
    if (!u) return std::unexpected(s.error("UUID parsing failed: " + u.error().text()));
    return *u;
}

// null (or, in an object, absence) means no value.
template <class S, class Read>
auto read_optional(S& s, Read&& read) -> Result<std::optional<typename decltype(read(s))::value_type>> {
    using T = typename decltype(read(s))::value_type;
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k == JsonKind::Null) {
        if (auto r = s.null(); !r) return std::unexpected(r.error());
        return std::optional<T>();
    }
    auto v = read(s);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

template <class S>
Result<std::vector<std::string>> read_text_list(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::Array) return std::unexpected(invalid_type(s, "a sequence"));
    std::vector<std::string> out;
    auto n = s.elements(std::numeric_limits<std::size_t>::max(), [&](std::size_t, S& e) -> VoidResult {
        auto t = read_text(e);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
        return {};
    });
    if (!n) return std::unexpected(n.error());
    return out;
}

// Byte strings are arrays of numbers 0..255.
template <class S>
Result<std::vector<std::uint8_t>> read_byte_list(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::Array) return std::unexpected(invalid_type(s, "a sequence"));
    std::vector<std::uint8_t> out;
    auto n = s.elements(std::numeric_limits<std::size_t>::max(), [&](std::size_t, S& e) -> VoidResult {
        auto b = read_uint<std::uint8_t>(e, "u8");
        if (!b) return std::unexpected(b.error());
        out.push_back(*b);
        return {};
    });
    if (!n) return std::unexpected(n.error());
    return out;
}

struct FieldSpec {
    std::string_view name;
    bool required;
};

// Stores a read value into `dst`, or passes the error on.
template <class T, class U>
VoidResult assign(T& dst, Result<U>&& r) {
    if (!r) return std::unexpected(r.error());
    dst = std::move(*r);
    return {};
}

// A record as an object (members in any order, unknown ones skipped, repeats refused,
// the first missing required field reported) or as an array of its fields by position.
// `expected` names the record in type errors ("struct HostConfig"); an array needs at
// least `min_elements` elements and at most fields.size().
// read_field(index, source, record) -> VoidResult reads one field.
template <class Rec, class S, class ReadField>
Result<Rec> read_struct(S& s, std::string_view expected, std::span<const FieldSpec> fields,
                        std::size_t min_elements, ReadField&& read_field) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    Rec rec{};
    if (*k == JsonKind::Object) {
        std::bitset<16> seen;
        auto r = s.members([&](const std::string& key, S& value) -> VoidResult {
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (fields[i].name != key) continue;
                if (seen[i]) return std::unexpected(s.error("duplicate field `" + key + "`"));
                seen[i] = true;
                return read_field(i, value, rec);
            }
            return value.skip();
        });
        if (!r) return std::unexpected(r.error());
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i])
                return std::unexpected(s.error("missing field `" + std::string(fields[i].name) + "`"));
        return rec;
    }
    if (*k == JsonKind::Array) {
        auto n = s.elements(fields.size(), [&](std::size_t i, S& value) { return read_field(i, value, rec); });
        if (!n) return std::unexpected(n.error());
        if (*n < min_elements)
            return std::unexpected(s.error("invalid length " + std::to_string(*n) + ", expected " +
                                           std::string(expected) + " with " + std::to_string(fields.size()) +
                                           " elements"));
        return rec;
    }
    return std::unexpected(invalid_type(s, expected));
}

}  // namespace pal::strict_json
