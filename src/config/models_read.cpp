// The inventory readers. Each record is read by one template over the source, so
// the text reader and the value reader accept exactly the same records.
#include <array>

#include "config/models.hpp"
#include "util/record_reader.hpp"

namespace pal::config {
using namespace strict_json;  // the strict reader the records are read with
namespace {

// The position in this table is the index read_host switches on, so "hostname" at position 3 is
// filled by case 3. Inserting or reordering an entry shifts each later case and must be done in
// both places. The flag tells whether the field is required; the three marked false are the ones
// stored as optional text.
constexpr std::array<FieldSpec, 10> kHostFields{{{"id", true},
                                                 {"name", true},
                                                 {"group", true},
                                                 {"hostname", true},
                                                 {"port", true},
                                                 {"username", true},
                                                 {"password", false},
                                                 {"key_path", false},
                                                 {"enable_monitoring", true},
                                                 {"color", false}}};

// Paired by position with the switch in read_profile: "baud_rate" is entry 2 and case 2. The last
// entry, index 9, has no case number and lands in default, so an eleventh entry without a case of
// its own would be read as a flag into force_crlf.
constexpr std::array<FieldSpec, 10> kProfileFields{{{"id", true},
                                                    {"name", true},
                                                    {"baud_rate", true},
                                                    {"data_bits", true},
                                                    {"flow_control", true},
                                                    {"stop_bits", true},
                                                    {"parity", true},
                                                    {"tx_prefix_hex", false},
                                                    {"tx_suffix_hex", false},
                                                    {"force_crlf", true}}};

// Only profile_id and color are optional here, and read_device gives just those two an optional
// reader. The order is shared with its switch.
constexpr std::array<FieldSpec, 4> kDeviceFields{
    {{"friendly_name", true}, {"profile_id", false}, {"color", false}, {"auto_connect", true}}};

// serial_instances is not required, but null is no way of leaving it out.
constexpr std::array<FieldSpec, 4> kAppFields{
    {{"hosts", true}, {"serial_profiles", true}, {"blocked_devices", true}, {"serial_instances", false}}};

// Reads the text fields that the tables mark false, into an optional. The writer puts out null for
// an empty one, so null has to be accepted here for a saved record to load again.
template <class S>
Result<std::optional<std::string>> read_opt_text(S& s) {
    return read_optional(s, [](S& v) { return read_text(v); });
}

// Names the record, its field table and a callback that stores field i of that table into the
// HostConfig. Being a template over the source, it serves both TextSource and ValueSource, and a
// change here affects both at once.
template <class S>
Result<HostConfig> read_host(S& s) {
    return read_struct<HostConfig>(s, "struct HostConfig", kHostFields, kHostFields.size(),
                                   [](std::size_t i, S& v, HostConfig& h) -> VoidResult {
                                       // Each case hands the reader's result to assign, whose
                                       // result becomes the callback's own, so a field that fails
                                       // to read can stop the record.
                                       switch (i) {
                                           case 0: return assign(h.id, read_uuid(v));
                                           case 1: return assign(h.name, read_text(v));
                                           case 2: return assign(h.group, read_text(v));
                                           case 3: return assign(h.hostname, read_text(v));
                                           // The template type and the label describe the same
                                           // width and must change together; u16 spans 0 to 65535.
                                           case 4: return assign(h.port, read_uint<std::uint16_t>(v, "u16"));
                                           case 5: return assign(h.username, read_text(v));
                                           case 6: return assign(h.password, read_opt_text(v));
                                           case 7: return assign(h.key_path, read_opt_text(v));
                                           case 8: return assign(h.enable_monitoring, read_flag(v));
                                           // Index 9, color, is the one left for default, which
                                           // also gives the lambda a return on every path.
                                           default: return assign(h.color, read_opt_text(v));
                                       }
                                   });
}

// Works as read_host does, with the indexes of kProfileFields. Flow control and parity are taken
// as text without comparing them to a list of known words, so code that uses them has to deal with
// unfamiliar values.
template <class S>
Result<SerialProfile> read_profile(S& s) {
    return read_struct<SerialProfile>(
        s, "struct SerialProfile", kProfileFields, kProfileFields.size(),
        [](std::size_t i, S& v, SerialProfile& p) -> VoidResult {
            switch (i) {
                case 0: return assign(p.id, read_uuid(v));
                case 1: return assign(p.name, read_text(v));
                case 2: return assign(p.baud_rate, read_uint<std::uint32_t>(v, "u32"));
                // data_bits and stop_bits share the u8 width, 0 to 255; no narrower range is
                // applied in this function.
                case 3: return assign(p.data_bits, read_uint<std::uint8_t>(v, "u8"));
                case 4: return assign(p.flow_control, read_text(v));
                case 5: return assign(p.stop_bits, read_uint<std::uint8_t>(v, "u8"));
                case 6: return assign(p.parity, read_text(v));
                case 7: return assign(p.tx_prefix_hex, read_opt_text(v));
                case 8: return assign(p.tx_suffix_hex, read_opt_text(v));
                default: return assign(p.force_crlf, read_flag(v));
            }
        });
}

template <class S>
Result<SerialDeviceInfo> read_device(S& s) {
    return read_struct<SerialDeviceInfo>(
        s, "struct SerialDeviceInfo", kDeviceFields, kDeviceFields.size(),
        [](std::size_t i, S& v, SerialDeviceInfo& d) -> VoidResult {
            switch (i) {
                case 0: return assign(d.friendly_name, read_text(v));
                // read_uuid is wrapped in a lambda because it is a template on the source and
                // cannot be passed by its bare name. An empty optional means the device has no
                // profile.
                case 1: return assign(d.profile_id, read_optional(v, [](S& x) { return read_uuid(x); }));
                case 2: return assign(d.color, read_opt_text(v));
                default: return assign(d.auto_connect, read_flag(v));
            }
        });
}

// A map keyed by UUID text: a bad key fails before its record is read; a later
// member for the same UUID replaces the earlier one.
template <class Rec, class S, class ReadRec>
Result<std::unordered_map<Uuid, Rec>> read_uuid_map(S& s, ReadRec&& read_rec) {
    // The kind is looked at before any member is read, so a list or a number is reported as not
    // being "a map" instead of failing somewhere inside the loop.
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::Object) return std::unexpected(invalid_type(s, "a map"));
    std::unordered_map<Uuid, Rec> out;
    auto r = s.members([&](const std::string& key, S& value) -> VoidResult {
        // Duplicates are judged on the parsed Uuid, not on the spelling of the key. The key alone
        // picks the slot; an id inside the record is not compared with it.
        auto id = Uuid::parse_text(key);
        if (!id) return std::unexpected(s.error("UUID parsing failed: " + id.error().text()));
        auto rec = read_rec(value);
        // The first bad record ends the walk with its own error, and the partly filled map is
        // dropped, so callers get a whole map or none.
        if (!rec) return std::unexpected(rec.error());
        out.insert_or_assign(*id, std::move(*rec));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

template <class S>
Result<std::unordered_map<Uuid, HostConfig>> read_hosts(S& s) {
    return read_uuid_map<HostConfig>(s, [](S& v) { return read_host(v); });
}

template <class S>
Result<SerialProfiles> read_profiles(S& s) {
    return read_uuid_map<SerialProfile>(s, [](S& v) { return read_profile(v); });
}

// Same walk as read_uuid_map, but the keys are plain instance names: they are stored exactly as
// written, with no parsing that could refuse one. A repeated name keeps the later record.
template <class S>
Result<SerialInstances> read_instances(S& s) {
    auto k = s.kind();
    if (!k) return std::unexpected(k.error());
    if (*k != JsonKind::Object) return std::unexpected(invalid_type(s, "a map"));
    SerialInstances out;
    auto r = s.members([&](const std::string& key, S& value) -> VoidResult {
        auto rec = read_device(value);
        if (!rec) return std::unexpected(rec.error());
        out.insert_or_assign(key, std::move(*rec));
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

template <class S>
Result<AppConfig> read_app_config(S& s) {
    // The count passed is 3 although the table has 4 entries, where the other records pass their
    // full size: the three leading fields are the required ones and serial_instances, the last,
    // may be left out.
    return read_struct<AppConfig>(s, "struct AppConfig", kAppFields, 3,
                                  [](std::size_t i, S& v, AppConfig& c) -> VoidResult {
                                      switch (i) {
                                          case 0: return assign(c.hosts, read_hosts(v));
                                          case 1: return assign(c.serial_profiles, read_profiles(v));
                                          case 2: return assign(c.blocked_devices, read_text_list(v));
                                          // read_instances insists on an object, so a null given
                                          // for serial_instances fails as not being "a map", while
                                          // a missing member leaves the field to the record's
                                          // default.
                                          default: return assign(c.serial_instances, read_instances(v));
                                      }
                                  });
}

// Reads the whole text as one value of the record.
template <class T, class Read>
Result<T> from_text(std::string_view text, Read&& read) {
    JsonCursor cursor(text);
    TextSource s(cursor);
    auto r = read(s);
    if (!r) return r;
    // The end is checked only after the record has been read, so text left over behind a good
    // record turns it into an error. If the record itself failed, that earlier error is the one
    // returned.
    if (auto end = cursor.finish(); !end) return std::unexpected(end.error());
    return r;
}

// Needs no end check as from_text does, since the value is already parsed. The source is built on
// the caller's value, which must stay alive during the read.
template <class T, class Read>
Result<T> from_value(const Json& value, Read&& read) {
    ValueSource s(value);
    return read(s);
}

}  // namespace

// load_inventory passes its decompressed text here, so any rule tightened in the readers above
// also decides which saved inventories still open.
Result<AppConfig> app_config_from_json(std::string_view text) {
    return from_text<AppConfig>(text, [](TextSource& s) { return read_app_config(s); });
}
Result<SerialProfile> serial_profile_from_json(std::string_view text) {
    return from_text<SerialProfile>(text, [](TextSource& s) { return read_profile(s); });
}
Result<SerialDeviceInfo> serial_device_info_from_json(std::string_view text) {
    return from_text<SerialDeviceInfo>(text, [](TextSource& s) { return read_device(s); });
}
Result<SerialProfiles> serial_profiles_map_from_json(std::string_view text) {
    return from_text<SerialProfiles>(text, [](TextSource& s) { return read_profiles(s); });
}
Result<SerialInstances> serial_instances_map_from_json(std::string_view text) {
    return from_text<SerialInstances>(text, [](TextSource& s) { return read_instances(s); });
}

// The from_value functions run the same record readers over parsed JSON, which keeps their rules
// in step with the text functions.
Result<AppConfig> app_config_from_value(const Json& value) {
    return from_value<AppConfig>(value, [](ValueSource& s) { return read_app_config(s); });
}
Result<SerialProfile> serial_profile_from_value(const Json& value) {
    return from_value<SerialProfile>(value, [](ValueSource& s) { return read_profile(s); });
}
Result<SerialDeviceInfo> serial_device_info_from_value(const Json& value) {
    return from_value<SerialDeviceInfo>(value, [](ValueSource& s) { return read_device(s); });
}
// Takes the list form only. An object holding all the right fields is refused here with "a
// sequence" as the expected shape, before the shared reader sees it.
Result<SerialProfile> serial_profile_from_value_array(const Json& elements) {
    if (!elements.is_array()) return fail(invalid_type_text(describe_json_value(elements), "a sequence"));
    return serial_profile_from_value(elements);
}
// The same narrowing for a device: the array test comes first, then the usual reader checks the
// elements.
Result<SerialDeviceInfo> serial_device_info_from_value_array(const Json& elements) {
    if (!elements.is_array()) return fail(invalid_type_text(describe_json_value(elements), "a sequence"));
    return serial_device_info_from_value(elements);
}
Result<SerialProfiles> serial_profiles_map_from_value(const Json& value) {
    return from_value<SerialProfiles>(value, [](ValueSource& s) { return read_profiles(s); });
}
Result<SerialInstances> serial_instances_map_from_value(const Json& value) {
    return from_value<SerialInstances>(value, [](ValueSource& s) { return read_instances(s); });
}

}  // namespace pal::config
