/*
 * Turns outside text into Json under a depth limit, and appends or describes JSON in compact form.
 * read_json_input does the parsing: its callback discards what is nested too deep while the parser
 * goes on to the end, so a syntax fault further on still wins over the depth fault. parse_json
 * narrows that result to a value or an error.
 */
#include "util/json.hpp"

#include <array>
#include <cstring>

namespace pal {

std::string json_too_deep_text() { return "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

JsonInput read_json_input(std::string_view text, std::string_view salvage) {
    JsonInput in;
    bool too_deep = false;
    std::string top_key;
    auto keep_whole = [&](int depth, const Json& value) {
        // A top-level member's value arrives at depth 1, a simple one with `value` and a container
        // with its end event, so a nested key of the same name does not match. A repeated member
        // replaces the earlier one.
        if (depth == 1 && !salvage.empty() && top_key == salvage && !too_deep) in.salvaged = value;
    };
    // The callback sees each container before it is built: one deeper than the limit
    // is discarded with everything inside it (the parser itself keeps its state on the heap).
    auto guard = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::key:
                // Nested keys are passed over, so top_key still names the outer member while its
                // value is being read.
                if (depth == 1 && !too_deep) top_key = parsed.get<std::string>();
                return true;
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The depth counts the containers around this one, 0 for the outermost, so 0 to
                // 255 pass and the 257th level is discarded.
                if (depth < kMaxJsonDepth) return true;
                // The first deep container decides the name; under a top-level array top_key is
                // empty, and the name is dropped at the end.
                if (!too_deep && depth > 0) in.deep_member = top_key;
                too_deep = true;
                return false;
            case Json::parse_event_t::value:
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                keep_whole(depth, parsed);
                return true;
            default:
                return true;
        }
    };
    try {
        in.value = Json::parse(text.begin(), text.end(), guard);
    } catch (const Json::exception& e) {
        // Syntax faults, and numbers a double cannot hold ("1e400", out_of_range):
        // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag
        std::string what = e.what();
        if (auto tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != std::string::npos)
            what.erase(0, tag_end + 2);
        // No half-read value leaves with a syntax fault. `salvaged` stays, as it was complete
        // before the fault.
        in.value = Json();
        in.error = Error(std::move(what));
        in.deep_member.reset();
        return in;
    }
    if (too_deep) {
        in.too_deep = true;
        if (in.value.is_discarded()) in.value = Json();
        in.error = Error(in.deep_member && in.value.is_object()
                             ? "`" + *in.deep_member + "` " + json_too_deep_text()
                             : json_too_deep_text());
        if (!in.value.is_object()) in.deep_member.reset();
    }
    return in;
}

Result<Json> parse_json(std::string_view text) {
    JsonInput in = read_json_input(text);
    if (in.error) return fail(std::move(*in.error));
    return std::move(in.value);
}

void append_json_string(std::string& out, std::string_view s) {
    // dump_json gives the same escaping and U+FFFD replacement as for a whole record.
    out += dump_json(Json(std::string(s)));
}

void append_byte_array(std::string& out, const unsigned char* data, std::size_t len) {
    // Precomputed "0".."255" texts; at most 4 characters per byte with the comma.
    static const auto table = [] {
        struct Entry { char text[4]; unsigned char len; };
        std::array<Entry, 256> t{};
        for (int i = 0; i < 256; ++i) {
            auto s = std::to_string(i);
            // The digits are copied without a closing NUL, which is why the length is stored with
            // them.
            std::memcpy(t[i].text, s.data(), s.size());
            t[i].len = static_cast<unsigned char>(s.size());
        }
        return t;
    }();
    out.reserve(out.size() + len * 4 + 2);
    out.push_back('[');
    for (std::size_t i = 0; i < len; ++i) {
        if (i) out.push_back(',');
        const auto& e = table[data[i]];
        out.append(e.text, e.len);
    }
    out.push_back(']');
}

// `object` must end in its closing brace. `{}` shrinks to `{`, size 1, and gets no comma;
// `{"a":1}` shrinks to `{"a":1` and gets one, so field `d` with bytes 104 and 105 gives
// `{"a":1,"d":[104,105]}`. Keys already there are not compared with `field`.
void append_byte_field(std::string& object, std::string_view field, const unsigned char* data, std::size_t len) {
    object.pop_back();  // the closing brace
    if (object.size() > 1) object += ',';
    append_json_string(object, field);
    object += ':';
    append_byte_array(object, data, len);
    object += '}';
}

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        // The parser stores negative integers as signed and the others as unsigned; both are
        // worded alike.
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
        case Json::value_t::string: return "string " + dump_json(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type_text(std::string_view described, std::string_view expected) {
    return "invalid type: " + std::string(described) + ", expected " + std::string(expected);
}

}  // namespace pal
