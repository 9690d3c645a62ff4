/*
 * Reads JSON text from front to back at pos_ without building a tree, so a caller takes the values
 * it wants and skips the rest. A container is opened with begin_object or begin_array, then
 * next_member or next_element is called until it gives false, with one value read or skipped after
 * each true. depth_ rises in enter and falls in next_item at the closing bracket, so a container
 * must be read to its end to keep the count right. A fault does not wind the cursor back, so
 * reading stops there.
 */
#include "util/json_cursor.hpp"

#include <charconv>

#include "util/json.hpp"
#include "util/text.hpp"

namespace pal::strict_json {
namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

Error JsonCursor::error(std::string_view message) const {
    // Line and column of the last byte consumed, both counted from 1 (column 0 before
    // the first byte of a line).
    std::size_t line = 1, line_start = 0;
    std::size_t end = std::min(pos_, text_.size());
    for (std::size_t i = 0; i < end; ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(end - line_start));
}

void JsonCursor::skip_ws() {
    while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++pos_;
}

// Judges by the first byte alone and leaves it in place, so `tx` counts as Bool here and fails in
// read_bool. Only a byte that can start no value is consumed, for the column.
Result<JsonKind> JsonCursor::peek_kind() {
    skip_ws();
    if (at_end()) return fail(error("EOF while parsing a value"));
    switch (cur()) {
        case 'n': return JsonKind::Null;
        case 't':
        case 'f': return JsonKind::Bool;
        case '"': return JsonKind::String;
        case '[': return JsonKind::Array;
        case '{': return JsonKind::Object;
        default:
            if (cur() == '-' || is_digit(cur())) return JsonKind::Number;
            ++pos_;
            return fail(error("expected value"));
    }
}

// Compares just the word's own bytes: in `nullx` the `x` is left for the next step to refuse. Text
// that stops inside the word is an EOF fault, a wrong byte is not.
VoidResult JsonCursor::expect_literal(std::string_view word) {
    for (char c : word) {
        if (at_end()) return fail(error("EOF while parsing a value"));
        if (cur() != c) {
            ++pos_;
            return fail(error("expected ident"));
        }
        ++pos_;
    }
    return {};
}

VoidResult JsonCursor::read_null() {
    skip_ws();
    return expect_literal("null");
}

Result<bool> JsonCursor::read_bool() {
    skip_ws();
    if (!at_end() && cur() == 't') {
        if (auto r = expect_literal("true"); !r) return fail(r.error());
        return true;
    }
    // Whatever does not start with `t` is held against `false`, so a value of another kind fails
    // at its first byte.
    if (auto r = expect_literal("false"); !r) return fail(r.error());
    return false;
}

Result<std::uint32_t> JsonCursor::read_hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (at_end()) return fail(error("EOF while parsing a string"));
        char c = cur();
        ++pos_;
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return fail(error("invalid escape"));
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
}

// The first byte carries the high bits and the following ones six bits each: U+00E9 gives 0xC0 | 3
// and 0x80 | 0x29, so C3 A9. read_string passes in no surrogate and nothing above U+10FFFF, so
// neither is tested here.
static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

Result<std::string> JsonCursor::read_string() {
    skip_ws();
    if (at_end() || cur() != '"') return fail(error("expected value"));
    ++pos_;
    std::string out;
    for (;;) {
        // Copy the plain run in one piece; strings are most of an inventory.
        std::size_t run = pos_;
        while (run < text_.size() && text_[run] != '"' && text_[run] != '\\' &&
               static_cast<unsigned char>(text_[run]) >= 0x20)
            ++run;
        std::string_view plain = text_.substr(pos_, run - pos_);
        // Checking run by run is enough: a run ends at a quote, a backslash, a control byte or the
        // end of the text, and none of these can fall inside a well-formed multi-byte character.
        if (!is_valid_utf8(plain)) {
            pos_ = run;
            return fail(error("invalid unicode code point"));
        }
        out.append(plain);
        pos_ = run;
        if (at_end()) return fail(error("EOF while parsing a string"));
        char c = cur();
        ++pos_;
        if (c == '"') return out;
        // What is left is a byte below 0x20, which JSON allows in a string only as an escape.
        if (c != '\\') return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (at_end()) return fail(error("EOF while parsing a string"));
        char e = cur();
        ++pos_;
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto hi = read_hex4();
                if (!hi) return fail(hi.error());
                std::uint32_t cp = *hi;
                // 0xDC00 to 0xDFFF is the second half of a surrogate pair and cannot come first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return fail(error("unexpected end of hex escape"));
                    pos_ += 2;
                    auto lo = read_hex4();
                    if (!lo) return fail(lo.error());
                    if (*lo < 0xDC00 || *lo > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
                    // Each half gives ten bits: D83D and DE00 make 0x10000 + (0x3D << 10) + 0x200
                    // = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return fail(error("invalid escape"));
        }
    }
}

// Walks the token by JSON's grammar first and converts it afterwards, because from_chars alone
// would take forms that JSON refuses, such as `01`. What follows the token is not judged: `12x`
// returns 12 and leaves the `x` to the next step.
Result<JsonNumber> JsonCursor::read_number() {
    skip_ws();
    const std::size_t start = pos_;
    bool negative = false;
    if (!at_end() && cur() == '-') {
        negative = true;
        ++pos_;
    }
    if (at_end() || !is_digit(cur())) {
        if (!at_end()) ++pos_;
        return fail(error("invalid number"));
    }
    if (cur() == '0') {
        ++pos_;
        // A leading zero must stand alone before the point or exponent: `0`, `0.5` and `0e1` pass,
        // `01` does not.
        if (!at_end() && is_digit(cur())) {
            ++pos_;
            return fail(error("invalid number"));
        }
    } else {
        while (!at_end() && is_digit(cur())) ++pos_;
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && cur() == '.') {
        is_float = true;
        ++pos_;
        if (at_end() || !is_digit(cur())) return fail(error("invalid number"));
        while (!at_end() && is_digit(cur())) ++pos_;
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
        if (at_end() || !is_digit(cur())) return fail(error("invalid number"));
        while (!at_end() && is_digit(cur())) ++pos_;
    }
    const char* b = text_.data() + start;
    const char* e = text_.data() + pos_;
    JsonNumber n;
    // Converts the whole token, sign included. A number beyond what n.f can hold is a fault here,
    // not an infinity.
    auto as_float = [&]() -> Result<JsonNumber> {
        n.form = JsonNumber::Form::Float;
        auto [p, ec] = std::from_chars(b, e, n.f);
        if (ec != std::errc() || p != e) return fail(error("number out of range"));
        return n;
    };
    if (is_float) return as_float();
    std::string_view digits(text_.data() + start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    if (negative) {
        // "-0" is a negative zero, which only a floating-point value can hold.
        if (digits == "0") return as_float();
        // An integer that does not fit n.i is read again as floating point, so it may lose digits
        // but is not refused for its size.
        auto [p, ec] = std::from_chars(b, e, n.i);
        if (ec != std::errc()) return as_float();
        n.form = JsonNumber::Form::Negative;
        return n;
    }
    // The same fallback applies to an unsigned integer that overflows n.u.
    auto [p, ec] = std::from_chars(b, e, n.u);
    if (ec != std::errc()) return as_float();
    n.form = JsonNumber::Form::Unsigned;
    return n;
}

// Counts the container before testing, so with depth_ already at kMaxJsonDepth the next one is
// refused. This limit also bounds the recursion of skip_value.
VoidResult JsonCursor::enter() {
    if (++depth_ > kMaxJsonDepth) return fail(error(json_too_deep_text()));
    return {};
}

VoidResult JsonCursor::begin_object() {
    skip_ws();
    if (at_end() || cur() != '{') return fail(error("expected value"));
    // The brace is consumed before enter, so a depth fault points at it.
    ++pos_;
    return enter();
}

// The separator step shared by objects and arrays: false at `close`, else true with
// the cursor on the next item.
Result<bool> JsonCursor::next_item(bool& first, char close, const char* eof_text, const char* separator_text) {
    skip_ws();
    if (at_end()) return fail(error(eof_text));
    // The closing bracket is tested before the comma, so `[]` and `[1]` both end here, and the
    // level that enter counted is given back.
    if (cur() == close) {
        ++pos_;
        --depth_;
        return false;
    }
    // `first` belongs to the caller, one for each open container, and must be true before the
    // first call. It lets the first item come without a comma, while `[1 2]` fails at the 2.
    if (!first) {
        if (cur() != ',') {
            ++pos_;
            return fail(error(separator_text));
        }
        ++pos_;
        skip_ws();
        if (at_end()) return fail(error("EOF while parsing a value"));
        // Without this test `[1,]` would be reported as a missing value instead of a trailing
        // comma.
        if (cur() == close) {
            ++pos_;
            return fail(error("trailing comma"));
        }
    }
    first = false;
    return true;
}

// After true the cursor stands behind the colon, and the caller must consume that member's value
// before calling again. Keys come in text order and repeated ones are handed over too, so dealing
// with duplicates is up to the caller. `key` changes only when a key was read.
Result<bool> JsonCursor::next_member(bool& first, std::string& key) {
    auto more = next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`");
    // Hands on both a fault and the end of the object, the latter as a plain false.
    if (!more || !*more) return more;
    if (cur() != '"') {
        ++pos_;
        return fail(error("key must be a string"));
    }
    auto k = read_string();
    if (!k) return fail(k.error());
    key = std::move(*k);
    skip_ws();
    if (at_end()) return fail(error("EOF while parsing an object"));
    if (cur() != ':') {
        ++pos_;
        return fail(error("expected `:`"));
    }
    ++pos_;
    return true;
}

VoidResult JsonCursor::begin_array() {
    skip_ws();
    if (at_end() || cur() != '[') return fail(error("expected value"));
    ++pos_;
    return enter();
}

Result<bool> JsonCursor::next_element(bool& first) {
    return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

// Recursion is bounded by the nesting limit that begin_array and begin_object keep.
VoidResult JsonCursor::skip_value() {
    // Skipping still validates: strings are decoded and numbers converted before they are dropped,
    // so a bad escape or an out-of-range number fails even in a member nobody wants.
    auto kind = peek_kind();
    if (!kind) return fail(kind.error());
    switch (*kind) {
        case JsonKind::Null: return read_null();
        case JsonKind::Bool: {
            auto r = read_bool();
            if (!r) return fail(r.error());
            return {};
        }
        case JsonKind::Number: {
            auto r = read_number();
            if (!r) return fail(r.error());
            return {};
        }
        case JsonKind::String: {
            auto r = read_string();
            if (!r) return fail(r.error());
            return {};
        }
        case JsonKind::Array: {
            if (auto r = begin_array(); !r) return r;
            // Fresh for this level; sharing one flag with the outer container would upset the
            // comma rule of both.
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more) return fail(more.error());
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
        case JsonKind::Object: {
            if (auto r = begin_object(); !r) return r;
            bool first = true;
            std::string key;
            for (;;) {
                auto more = next_member(first, key);
                if (!more) return fail(more.error());
                if (!*more) return {};
                if (auto r = skip_value(); !r) return r;
            }
        }
    }
    return {};
}

// Words a value for a type error and consumes it, so the caller cannot read it afterwards. A
// syntax fault inside the value comes back as the error in place of a description.
Result<std::string> JsonCursor::describe_value() {
    auto kind = peek_kind();
    if (!kind) return fail(kind.error());
    switch (*kind) {
        case JsonKind::Null: {
            if (auto r = read_null(); !r) return fail(r.error());
            return std::string("null");
        }
        case JsonKind::Bool: {
            auto b = read_bool();
            if (!b) return fail(b.error());
            return describe_json_value(Json(*b));
        }
        case JsonKind::Number: {
            auto n = read_number();
            if (!n) return fail(n.error());
            // The form tells which field was filled: `22` gives "integer `22`", while `-0` was
            // read as Float and gives "floating point `-0.0`".
            if (n->form == JsonNumber::Form::Unsigned) return describe_json_value(Json(n->u));
            if (n->form == JsonNumber::Form::Negative) return describe_json_value(Json(n->i));
            return describe_json_value(Json(n->f));
        }
        case JsonKind::String: {
            // The content stays out: these texts reach the log, and the inventory's
            // strings include saved passwords.
            auto s = read_string();
            if (!s) return fail(s.error());
            return std::string("a string");
        }
        case JsonKind::Array: {
            // The contents are walked so that the cursor ends behind the closing bracket and a
            // fault inside is still found.
            if (auto r = skip_value(); !r) return fail(r.error());
            return std::string("sequence");
        }
        case JsonKind::Object: {
            if (auto r = skip_value(); !r) return fail(r.error());
            return std::string("map");
        }
    }
    return std::string("value");
}

// To be called after the outermost value: whitespace may follow it, but in `{} x` the `x` is
// refused. The other readers stop at the end of their own value, so without this call such a tail
// would go unnoticed.
VoidResult JsonCursor::finish() {
    skip_ws();
    if (!at_end()) {
        ++pos_;
        return fail(error("trailing characters"));
    }
    return {};
}

}  // namespace pal::strict_json
