/*
 * Writes a key envelope as JSON text and reads it back, with the variant's name as the single
 * member of the outer object. The writer builds the text by hand from the fields of the current
 * kind. The reader walks the outer object with a cursor, hands the value to the reader for that
 * variant, and then makes sure that nothing else follows in the object.
 */
#include "config/key_envelope.hpp"

#include <array>

#include "util/record_reader.hpp"

namespace pal::config {
using namespace strict_json;  // the strict reader the records are read with
namespace {

// The switch in read_encrypted goes by position in this array, so a reordering here must be made
// there too.
constexpr std::array<FieldSpec, 3> kEncryptedFields{{{"salt", true}, {"nonce", true}, {"ciphertext", true}}};

constexpr std::string_view kVariantsExpected = "expected `Plain` or `Encrypted`";

Result<KeyEnvelope> read_encrypted(TextSource& s) {
    auto r = read_struct<KeyEnvelope>(s, "struct variant KeyEnvelope::Encrypted", kEncryptedFields, 3,
                                      [](std::size_t i, TextSource& v, KeyEnvelope& e) -> VoidResult {
                                          switch (i) {
                                              case 0: return assign(e.salt, read_text(v));
                                              case 1: return assign(e.nonce, read_byte_list(v));
                                              default: return assign(e.ciphertext, read_byte_list(v));
                                          }
                                      });
    // A new envelope starts as Plain; without this line write_key_envelope would write the record
    // as Plain with an empty key and lose the wrapped one.
    if (r) r->kind = KeyEnvelope::Kind::Encrypted;
    return r;
}

}  // namespace

std::string write_key_envelope(const KeyEnvelope& e) {
    std::string out;
    // Only the key is written here, so a salt or ciphertext left in a Plain envelope is dropped.
    // Key bytes 1, 2 give {"Plain":[1,2]}.
    if (e.kind == KeyEnvelope::Kind::Plain) {
        out = "{\"Plain\":";
        append_byte_array(out, e.key.data(), e.key.size());
        out += '}';
        return out;
    }
    out = "{\"Encrypted\":{\"salt\":";
    append_json_string(out, e.salt);
    out += ",\"nonce\":";
    append_byte_array(out, e.nonce.data(), e.nonce.size());
    out += ",\"ciphertext\":";
    append_byte_array(out, e.ciphertext.data(), e.ciphertext.size());
    out += "}}";
    return out;
}

Result<KeyEnvelope> read_key_envelope(std::string_view text) {
    JsonCursor c(text);
    // Values are read through `s` and the object's structure through `c`; both work on the same
    // text, so the calls must stay in document order.
    TextSource s(c);
    auto kind = c.peek_kind();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != JsonKind::Object) return std::unexpected(invalid_type(s, "enum KeyEnvelope"));
    if (auto r = c.begin_object(); !r) return std::unexpected(r.error());
    bool first = true;
    std::string name;
    auto more = c.next_member(first, name);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(c.error("invalid length 0, expected one variant identifier"));
    Result<KeyEnvelope> envelope;
    if (name == "Plain") {
        // Any length is accepted at this point; the caller has to check it before using the key.
        auto key = read_byte_list(s);
        if (!key) return std::unexpected(key.error());
        envelope = KeyEnvelope::plain(*key);
    } else if (name == "Encrypted") {
        envelope = read_encrypted(s);
        if (!envelope) return envelope;
    } else {
        return std::unexpected(c.error("unknown variant `" + name + "`, " + std::string(kVariantsExpected)));
    }
    // Asks for a second member, which must not exist: even a repeated "Plain" is refused, so no
    // later member can override the first.
    more = c.next_member(first, name);
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(c.error("invalid length 2, expected one variant identifier"));
    if (auto end = c.finish(); !end) return std::unexpected(end.error());
    return envelope;
}

}  // namespace pal::config
