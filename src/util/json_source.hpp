/*
 * Lets one template reader, such as read_struct, take its input from JSON text or from a parsed
 * value through the same set of calls. A reader asks kind() first and then makes the matching
 * read; members() and elements() hand each child to a callback that reads it in turn. With
 * TextSource all levels share one cursor, so a callback has to consume its value before the walk
 * can go on. With ValueSource each level gets its own small object pointing into the parsed tree,
 * so reading consumes nothing.
 */
#pragma once
// The two inputs of the record readers behind one shape, so each record is read by
// one piece of code: TextSource streams JSON text (positions in errors, repeated
// member names visible), ValueSource walks an already parsed value (members in
// ascending byte order of their names, as a sorted map would present them).
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "util/json_cursor.hpp"
#include "util/json.hpp"

namespace pal::strict_json {

// Has no state besides the reference: the position lives in the cursor, which must outlive this
// object.
class TextSource {
public:
    explicit TextSource(JsonCursor& cursor) : c_(cursor) {}

    Result<JsonKind> kind() { return c_.peek_kind(); }
    Result<std::string> string() { return c_.read_string(); }
    Result<JsonNumber> number() { return c_.read_number(); }
    Result<bool> boolean() { return c_.read_bool(); }
    VoidResult null() { return c_.read_null(); }
    VoidResult skip() { return c_.skip_value(); }
    Result<std::string> describe() { return c_.describe_value(); }
    Error error(std::string_view message) const { return c_.error(message); }

    // f(const std::string& key, TextSource& value) -> VoidResult; must consume the value.
    template <class F>
    VoidResult members(F&& f) {
        if (auto r = c_.begin_object(); !r) return r;
        bool first = true;
        std::string key;
        for (;;) {
            auto more = c_.next_member(first, key);
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            // The same key string is refilled on each turn, so a callback that wants to keep the
            // name must copy it. Passing *this is enough because the cursor already stands at the
            // member's value.
            if (auto r = f(static_cast<const std::string&>(key), *this); !r) return r;
        }
    }

    // Reads at most `max` elements through f(index, TextSource&); answers how many
    // there were. A further element is a syntax fault of the text.
    template <class F>
    Result<std::size_t> elements(std::size_t max, F&& f) {
        if (auto r = c_.begin_array(); !r) return std::unexpected(r.error());
        bool first = true;
        std::size_t n = 0;
        for (;;) {
            // At the limit one more next_element call is still needed, since its answer tells a
            // full array from one with too many elements. With max 3, `[1,2,3]` returns 3, while
            // `[1,2,3,4]` fails after three callbacks.
            if (n == max) {
                auto more = c_.next_element(first);
                if (!more) return std::unexpected(more.error());
                if (*more) return std::unexpected(c_.error("trailing characters"));
                return n;
            }
            auto more = c_.next_element(first);
            if (!more) return std::unexpected(more.error());
            if (!*more) return n;
            if (auto r = f(n, *this); !r) return std::unexpected(r.error());
            ++n;
        }
    }

private:
    JsonCursor& c_;
};

// Points into the parsed value without owning it, so the tree must outlive the source and stay
// unchanged. The typed reads rely on the caller having checked kind() first, as read_text and
// read_uint do.
class ValueSource {
public:
    explicit ValueSource(const Json& value) : v_(&value) {}

    Result<JsonKind> kind() {
        switch (v_->type()) {
            case Json::value_t::null: return JsonKind::Null;
            case Json::value_t::boolean: return JsonKind::Bool;
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float: return JsonKind::Number;
            case Json::value_t::string: return JsonKind::String;
            case Json::value_t::array: return JsonKind::Array;
            case Json::value_t::object: return JsonKind::Object;
            default: return std::unexpected(Error("invalid type: " + describe_json_value(*v_)));
        }
    }
    Result<std::string> string() { return v_->get<std::string>(); }
    Result<JsonNumber> number() {
        JsonNumber n;
        // Tested before is_number_integer, which also holds for unsigned values:
        // 18446744073709551615 does not fit the int64_t read there.
        if (v_->is_number_unsigned()) {
            n.form = JsonNumber::Form::Unsigned;
            n.u = v_->get<std::uint64_t>();
        } else if (v_->is_number_integer()) {
            auto i = v_->get<std::int64_t>();
            // A non-negative value stored as signed is reported as Unsigned, because read_uint
            // refuses the Negative form: 5 gives u = 5, -3 gives i = -3.
            if (i >= 0) {
                n.form = JsonNumber::Form::Unsigned;
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.form = JsonNumber::Form::Negative;
                n.i = i;
            }
        } else {
            n.form = JsonNumber::Form::Float;
            n.f = v_->get<double>();
        }
        return n;
    }
    Result<bool> boolean() { return v_->get<bool>(); }
    // There is no read position to move, so null() and skip() have nothing to do.
    VoidResult null() { return {}; }
    VoidResult skip() { return {}; }
    Result<std::string> describe() { return describe_json_value(*v_); }
    Error error(std::string_view message) const { return Error(std::string(message)); }

    template <class F>
    VoidResult members(F&& f) {
        std::vector<std::pair<const std::string*, const Json*>> entries;
        entries.reserve(v_->size());
        for (auto it = v_->begin(); it != v_->end(); ++it) entries.emplace_back(&it.key(), &it.value());
        // Only pointers are sorted; the tree stays as it is. The order decides which faulty member
        // is reported first, and it goes by bytes, so "Z" comes before "a".
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, value] : entries) {
            ValueSource child(*value);
            if (auto r = f(*key, child); !r) return r;
        }
        return {};
    }

    template <class F>
    Result<std::size_t> elements(std::size_t max, F&& f) {
        const std::size_t n = std::min(max, v_->size());
        for (std::size_t i = 0; i < n; ++i) {
            ValueSource child((*v_)[i]);
            if (auto r = f(i, child); !r) return std::unexpected(r.error());
        }
        // Checked after the reads, so a fault in one of the first `max` elements is reported ahead
        // of the length. With max 3 and five elements, f runs for 0, 1 and 2, then the error says
        // `invalid length 5`.
        if (v_->size() > max)
            return std::unexpected(
                Error("invalid length " + std::to_string(v_->size()) + ", expected fewer elements in array"));
        return n;
    }

private:
    const Json* v_;
};

}  // namespace pal::strict_json
