#pragma once
// A strict, streaming reader of JSON text. Unlike a tree parser it keeps the
// position of every fault ("... at line 3 column 7") and lets the record readers
// see repeated member names, which a parsed object would silently merge.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace pal::strict_json {

enum class JsonKind { Null, Bool, Number, String, Array, Object };

struct JsonNumber {
    enum class Form { Unsigned, Negative, Float } form = Form::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) : text_(text) {}

    // Skips white space and names the kind of the value that starts there.
    Result<JsonKind> peek_kind();
    Result<std::string> read_string();
    Result<JsonNumber> read_number();
    Result<bool> read_bool();
    VoidResult read_null();
    VoidResult skip_value();
    // Consumes the next value and describes it the way type errors word it
    // ("integer `22`", "string \"22\"", "map").
    Result<std::string> describe_value();

    // Iteration: begin_*, then next_* until it answers false. After next_member the
    // member's value must be consumed (read or skipped) before the next call.
    VoidResult begin_object();
    Result<bool> next_member(bool& first, std::string& key);
    VoidResult begin_array();
    Result<bool> next_element(bool& first);

    // Only white space may follow the top-level value.
    VoidResult finish();

    // `message` with the position of the fault appended.
    Error error(std::string_view message) const;

private:
    Result<bool> next_item(bool& first, char close, const char* eof_text, const char* separator_text);
    void skip_ws();
    bool at_end() const { return pos_ >= text_.size(); }
    char cur() const { return text_[pos_]; }
    VoidResult expect_literal(std::string_view word);
    // Counts one level in; fails past kMaxJsonDepth.
    VoidResult enter();
    Result<std::uint32_t> read_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;  // arrays and objects open at pos_
};

}  // namespace pal::strict_json
