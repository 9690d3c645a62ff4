/*
 * Reads sync actions, one or an array, from a parsed JSON value or from JSON text. The readers are
 * templates over the source, so both forms go through the same field and type handling. The text
 * form also checks the end of the input once the value is read. An error is passed up in place of
 * a partial result.
 */
#include "sync/action_reader.hpp"

#include <array>
#include <limits>

#include "util/file_names.hpp"
#include "util/record_reader.hpp"

namespace pal::sync {
namespace {

using strict_json::FieldSpec;

// The order here is the index that read_action switches on, so a field moved in this list must
// move there too.
constexpr std::array<FieldSpec, 4> kActionFields{
    {{"rel_path", true}, {"direction", true}, {"reason", true}, {"size", true}}};

// The plan's text of the path, its escapes undone (util/file_names.hpp).
template <class S>
VoidResult read_rel_path(S& s, std::string& out) {
    auto text = strict_json::read_text(s);
    if (!text) return std::unexpected(text.error());
    auto bytes = file_name_bytes(*text);
    // The failure is rebuilt through the source, so a bad escape is reported in the same way as
    // the source's other errors.
    if (!bytes) return std::unexpected(s.error(bytes.error().text()));
    out = std::move(*bytes);
    return {};
}

template <class S>
Result<SyncAction> read_action(S& s) {
    return strict_json::read_struct<SyncAction>(s, "struct SyncAction", kActionFields, kActionFields.size(),
                                           [](std::size_t i, S& v, SyncAction& a) -> VoidResult {
                                               switch (i) {
                                                   case 0: return read_rel_path(v, a.rel_path);
                                                   case 1: return strict_json::assign(a.direction, strict_json::read_text(v));
                                                   case 2: return strict_json::assign(a.reason, strict_json::read_text(v));
                                                   // Index 3, the size; a fifth field would land here
                                                   // too unless it gets a case of its own.
                                                   default:
                                                       return strict_json::assign(
                                                           a.size, strict_json::read_uint<std::uint64_t>(v, "u64"));
                                               }
                                           });
}

template <class S>
Result<std::vector<SyncAction>> read_actions(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != strict_json::JsonKind::Array) return std::unexpected(strict_json::invalid_type(s, "a sequence"));
    std::vector<SyncAction> out;
    // The maximum of size_t sets no practical limit on the number of elements. The result matters
    // just for its error, and then the actions collected so far are dropped with `out`.
    auto n = s.elements(std::numeric_limits<std::size_t>::max(), [&](std::size_t, S& e) -> VoidResult {
        auto a = read_action(e);
        if (!a) return std::unexpected(a.error());
        out.push_back(std::move(*a));
        return {};
    });
    if (!n) return std::unexpected(n.error());
    return out;
}

template <class T, class Read>
Result<T> from_text(std::string_view text, Read&& read) {
    strict_json::JsonCursor cursor(text);
    strict_json::TextSource s(cursor);
    auto r = read(s);
    if (!r) return r;
    // This has to follow the read, which moves the cursor past the value. An error here discards a
    // result that was itself read well.
    if (auto end = cursor.finish(); !end) return std::unexpected(end.error());
    return r;
}

}  // namespace

Result<SyncAction> sync_action_from_value(const Json& value) {
    strict_json::ValueSource s(value);
    return read_action(s);
}

Result<std::vector<SyncAction>> sync_actions_from_value(const Json& value) {
    strict_json::ValueSource s(value);
    return read_actions(s);
}

Result<SyncAction> sync_action_from_json(std::string_view text) {
    // The result type is named because it appears just in the return type of from_text and cannot
    // be deduced from the arguments.
    return from_text<SyncAction>(text, [](strict_json::TextSource& s) { return read_action(s); });
}

Result<std::vector<SyncAction>> sync_actions_from_json(std::string_view text) {
    return from_text<std::vector<SyncAction>>(text, [](strict_json::TextSource& s) { return read_actions(s); });
}

}  // namespace pal::sync
