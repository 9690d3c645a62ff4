// The inventory records: the exact written form, and both readers' rules and error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/models.hpp"

using namespace pal;
using namespace pal::config;

namespace {

// Lower-case with hyphens, the form the writer emits, so text built from it can be compared with
// written output byte for byte.
const char* kId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Puts `id` between quotes but splices `port` in bare, so a caller can pass any JSON token: "22.0"
// gives a fraction, "\"22\"" a string. The members stand in the writer's order.
std::string host_json(std::string_view id = kId, std::string_view port = "22") {
    return std::string(R"({"id":")") + std::string(id) + R"(","name":"n","group":"g","hostname":"h","port":)" +
           std::string(port) + R"(,"username":"u","password":null,"key_path":null,"enable_monitoring":true,"color":null})";
}

// The map key is an argument of its own, apart from the id inside `host`, so a test can let the
// two differ or leave the key empty.
std::string inventory_with_host(const std::string& host, std::string_view key = kId) {
    return std::string(R"({"hosts":{")") + std::string(key) + "\":" + host +
           R"(},"serial_profiles":{},"blocked_devices":[],"serial_instances":{}})";
}

// Both numbers are spliced in as bare tokens. Member order and spelling must stay equal to the
// writer's, because SerialRecordReaders compares a rewritten profile with this text. It must also
// end in `false}`: the "force_crlf 0" case cuts those six characters off and appends `0}`.
std::string profile_json(std::string_view data_bits = "8", std::string_view baud = "9600") {
    return std::string(R"({"id":")") + kId + R"(","name":"p","baud_rate":)" + std::string(baud) +
           R"(,"data_bits":)" + std::string(data_bits) +
           R"(,"flow_control":"None","stop_bits":1,"parity":"None","tx_prefix_hex":null,"tx_suffix_hex":null,"force_crlf":false})";
}

// Leaves out "serial_instances", the one top-level member both readers let be absent.
std::string inventory_with_profile(const std::string& profile, std::string_view key = kId) {
    return std::string(R"({"hosts":{},"serial_profiles":{")") + std::string(key) + "\":" + profile +
           R"(},"blocked_devices":[]})";
}

// The error text without the text reader's position suffix.
std::string without_position(const std::string& e) {
    // The last match is taken, so the same words earlier in a message would stay. Text without the
    // suffix comes back whole.
    auto at = e.rfind(" at line ");
    return at == std::string::npos ? e : e.substr(0, at);
}

}  // namespace

// Members with nothing in them are still written, "serial_instances" too, although the readers can
// do without it.
TEST(Records, EmptyInventoryIsWrittenCompactInOrder) {
    EXPECT_EQ(app_config_to_json(AppConfig{}),
              R"({"hosts":{},"serial_profiles":{},"blocked_devices":[],"serial_instances":{}})");
}

// Compares the whole text at once, so a change in member order, spacing, escaping or the handling
// of unset values shows up here.
TEST(Records, HostIsWrittenWithEveryMemberAndEscapes) {
    AppConfig c;
    HostConfig h;
    // Parsed from 32 capital digits without hyphens, yet expected in lower case with hyphens: a
    // Uuid does not keep the spelling it was read from.
    h.id = *Uuid::parse("6F1C2A3B4D5E4F608A7B9C0D1E2F3A4B");
    h.name = "a\"b\\c\b\t\n\f\r\x01 é";
    h.group = "Saved";
    h.hostname = "example";
    h.port = 65535;
    h.username = "root";
    h.password = "pw";
    // key_path and color stay unset on purpose, so the expected text shows `null` for them and not
    // a missing member.
    h.enable_monitoring = false;
    c.hosts[h.id] = h;
    c.blocked_devices = {"x"};
    SerialDeviceInfo d;
    d.friendly_name = "dev";
    d.profile_id = h.id;
    // A line feed in a map key must be escaped just as in a value, or the output would not be
    // JSON.
    c.serial_instances["COM\n1"] = d;
    EXPECT_EQ(app_config_to_json(c),
              std::string(R"({"hosts":{"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b":{"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)") +
                  R"("name":"a\"b\\c\b\t\n\f\r\u0001 é","group":"Saved","hostname":"example","port":65535,)" +
                  R"("username":"root","password":"pw","key_path":null,"enable_monitoring":false,"color":null}},)" +
                  R"("serial_profiles":{},"blocked_devices":["x"],"serial_instances":{"COM\n1":{"friendly_name":"dev",)" +
                  R"("profile_id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","color":null,"auto_connect":false}}})");
}

// Writes one inventory, reads it with both readers and checks each result twice: as text against
// the first writing, and field by field against the records it came from. The second check catches
// a loss that the writer and a reader have in common.
TEST(Records, RoundTripThroughBothReaders) {
    AppConfig c;
    for (int i = 0; i < 5; ++i) {
        HostConfig h;
        h.id = Uuid::random_v4();
        h.name = "host" + std::to_string(i);
        // Ports run from 0 to 4, so the lowest value a port can hold makes the trip too.
        h.port = static_cast<std::uint16_t>(i);
        h.key_path = "/k";
        h.color = "#fff";
        c.hosts[h.id] = h;
        SerialProfile p;
        p.id = Uuid::random_v4();
        p.tx_suffix_hex = "0d0a";
        c.serial_profiles[Uuid::random_v4()] = p;  // key and id differ on purpose
    }
    // The fields are given by position: friendly_name, profile_id, color, auto_connect. An empty
    // device name is a legal key and must not be dropped.
    c.serial_instances[""] = SerialDeviceInfo{"", std::nullopt, "red", true};
    std::string text = app_config_to_json(c);
    auto a = app_config_from_json(text);
    ASSERT_TRUE(a) << a.error().text();
    auto b = app_config_from_value(Json::parse(text));
    ASSERT_TRUE(b) << b.error().text();
    // Points into `a` and `b`, which outlive the loop, so both results go through the same checks
    // without being copied.
    for (const auto* r : {&*a, &*b}) {
        // Equal text can be asked for because maps are written in key order, whatever order the
        // reader filled them in.
        EXPECT_EQ(app_config_to_json(*r), text);
        EXPECT_EQ(r->hosts.size(), 5u);
        EXPECT_EQ(r->serial_profiles.size(), 5u);
        // Shows that a profile is filed under the key in the text. A reader that used the record's
        // own id as the key would make the two equal.
        for (const auto& [k, p] : r->serial_profiles) EXPECT_NE(k, p.id);
        auto again = app_config_from_json(app_config_to_json(*r));
        ASSERT_TRUE(again);
        EXPECT_EQ(again->hosts.size(), 5u);
        for (const auto& [k, h] : c.hosts) {
            ASSERT_TRUE(r->hosts.contains(k));
            EXPECT_EQ(r->hosts.at(k).name, h.name);
            EXPECT_EQ(r->hosts.at(k).key_path, h.key_path);
            // Written as null, an unset password must come back unset and not as an empty string.
            EXPECT_EQ(r->hosts.at(k).password, std::nullopt);
        }
        EXPECT_EQ(r->serial_instances.at("").color, "red");
    }
}

// The same records inserted in opposite orders must give the same text, and that text must be
// sorted by key.
TEST(Records, MapsAreWrittenByKeyWhateverTheirHistory) {
    // Neither insertion order is the sorted one: forwards the first bytes are 00, ff, 0a,
    // backwards 0a, ff, 00, and sorted 00, 0a, ff. The ff also shows that bytes compare as
    // unsigned, since as a signed value it would come before 00.
    const std::vector<Uuid> ids = {*Uuid::parse("00000000-0000-4000-8000-000000000002"),
                                   *Uuid::parse("ff000000-0000-4000-8000-000000000000"),
                                   *Uuid::parse("0a000000-0000-4000-8000-000000000000")};
    // Holds the empty name, which sorts first, and two long names that differ only in their last
    // letter.
    const std::vector<std::string> devices = {"/dev/serial/by-id/usb-b", "", "/dev/ttyS0", "/dev/serial/by-id/usb-a"};
    auto build = [&](bool reversed) {
        AppConfig c;
        for (std::size_t n = 0; n < ids.size(); ++n) {
            // Reversed, n = 0 picks index 2 and n = 2 picks index 0.
            const Uuid& id = ids[reversed ? ids.size() - 1 - n : n];
            HostConfig h;
            h.id = id;
            c.hosts[id] = h;
            // The subscript creates the profile, and the assignment then gives it the same id as
            // its key.
            c.serial_profiles[id].id = id;
        }
        for (std::size_t n = 0; n < devices.size(); ++n)
            c.serial_instances[devices[reversed ? devices.size() - 1 - n : n]] = SerialDeviceInfo{};
        // A different bucket count can change the order in which an unordered map is walked, even
        // for equal contents, so the writer cannot lean on that order.
        if (reversed) c.serial_instances.rehash(64);
        return c;
    };
    const std::string text = app_config_to_json(build(false));
    EXPECT_EQ(app_config_to_json(build(true)), text);
    // Finds the first hit. For the ids that is the key in "hosts", which is written before the
    // profiles, so the order of the profiles is covered by the equality above.
    auto at = [&](std::string_view s) { return text.find(s); };
    EXPECT_LT(at("\"00000000-"), at("\"0a000000-"));
    EXPECT_LT(at("\"0a000000-"), at("\"ff000000-"));
    // An empty string also occurs as a value, so the search text runs on into the record to hit
    // the key.
    EXPECT_LT(at("\"\":{\"friendly_name"), at("\"/dev/serial/by-id/usb-a\""));
    EXPECT_LT(at("\"/dev/serial/by-id/usb-a\""), at("\"/dev/serial/by-id/usb-b\""));
    EXPECT_LT(at("\"/dev/serial/by-id/usb-b\""), at("\"/dev/ttyS0\""));
    // The reader takes them in any order, and the text it read is written again unchanged.
    auto again = app_config_from_json(text);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(app_config_to_json(*again), text);
}

// Cases where the text reader and the value reader agree on the outcome (no repeated
// names, no surplus array elements). `error` is the text without position; empty = accepted.
struct ReadCase {
    // Label shown by SCOPED_TRACE, to tell which row failed.
    const char* what;
    std::string text;
    // A leading '@' means that only the beginning of the message is compared. TextReaderOnlyFaults
    // also uses a bare "@", for a fault whose wording is left open.
    std::string error;
};

// Runs each row through both readers and expects the same outcome, apart from the position that
// only the text reader can give.
TEST(Records, ReaderTable) {
    // Number limits come in pairs, such as port 65535 accepted and 65536 refused. A fraction or
    // exponent makes a number floating point whatever its value, so `2e1` is reported as `20.0`.
    // Records may also be arrays, read by position. A host then needs all ten elements, even
    // though "color", the one the row of nine lacks, may be absent from an object. The inventory
    // accepts three of four, because its last member is the one that may be missing.
    const std::vector<ReadCase> cases = {
        {"port 65535", inventory_with_host(host_json(kId, "65535")), ""},
        {"port 0", inventory_with_host(host_json(kId, "0")), ""},
        {"port 65536", inventory_with_host(host_json(kId, "65536")), "invalid value: integer `65536`, expected u16"},
        {"port -1", inventory_with_host(host_json(kId, "-1")), "invalid value: integer `-1`, expected u16"},
        {"port 22.0", inventory_with_host(host_json(kId, "22.0")), "invalid type: floating point `22.0`, expected u16"},
        {"port 2e1", inventory_with_host(host_json(kId, "2e1")), "invalid type: floating point `20.0`, expected u16"},
        {"port as string", inventory_with_host(host_json(kId, "\"22\"")), "@invalid type: "},
        {"upper-case id", inventory_with_host(host_json("6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B")), ""},
        {"simple id", inventory_with_host(host_json("6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b")), ""},
        {"braced id", inventory_with_host(host_json("{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}")), ""},
        {"urn id", inventory_with_host(host_json("urn:uuid:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")), ""},
        {"URN prefix in capitals", inventory_with_host(host_json("URN:UUID:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")),
         "@UUID parsing failed: "},
        {"empty map key", inventory_with_host(host_json(), ""), "@UUID parsing failed: "},
        {"id not a string", inventory_with_host(R"({"id":5})"), "invalid type: integer `5`, expected a UUID string"},
        {"empty object", "{}", "missing field `hosts`"},
        {"no blocked_devices", R"({"hosts":{},"serial_profiles":{}})", "missing field `blocked_devices`"},
        {"no serial_instances", R"({"hosts":{},"serial_profiles":{},"blocked_devices":[]})", ""},
        {"serial_instances null", R"({"hosts":{},"serial_profiles":{},"blocked_devices":[],"serial_instances":null})",
         "invalid type: null, expected a map"},
        {"blocked_devices object", R"({"hosts":{},"serial_profiles":{},"blocked_devices":{}})",
         "invalid type: map, expected a sequence"},
        {"inventory as array of 3", R"([{},{},[]])", ""},
        {"inventory as array of 2", R"([{},{}])", "invalid length 2, expected struct AppConfig with 4 elements"},
        {"inventory as string", R"("x")", "@invalid type: "},
        {"host as array of 10",
         inventory_with_host(std::string(R"([")") + kId + R"(","n","g","h",22,"u",null,null,true,null])"), ""},
        {"host as array of 9", inventory_with_host(std::string(R"([")") + kId + R"(","n","g","h",22,"u",null,null,true])"),
         "invalid length 9, expected struct HostConfig with 10 elements"},
        {"host as number", inventory_with_host("7"), "invalid type: integer `7`, expected struct HostConfig"},
        {"host missing name and group", inventory_with_host(std::string(R"({"id":")") + kId + R"("})"),
         "missing field `name`"},
        {"null in required text", inventory_with_host(std::string(R"({"id":")") + kId + R"(","name":null})"),
         "invalid type: null, expected a string"},
        {"extra member skipped",
         inventory_with_host(host_json().substr(0, host_json().size() - 1) + R"(,"extra":{"deep":[1,2,{"x":null}]}})"), ""},
        {"data_bits 255", inventory_with_profile(profile_json("255")), ""},
        {"data_bits 256", inventory_with_profile(profile_json("256")), "invalid value: integer `256`, expected u8"},
        {"data_bits 8.0", inventory_with_profile(profile_json("8.0")), "invalid type: floating point `8.0`, expected u8"},
        {"baud 4294967295", inventory_with_profile(profile_json("8", "4294967295")), ""},
        {"baud 4294967296", inventory_with_profile(profile_json("8", "4294967296")),
         "invalid value: integer `4294967296`, expected u32"},
        {"baud -9600", inventory_with_profile(profile_json("8", "-9600")), "invalid value: integer `-9600`, expected u32"},
        {"profile key braced", inventory_with_profile(profile_json(), "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}"), ""},
        {"profiles as array", R"({"hosts":{},"serial_profiles":[],"blocked_devices":[]})",
         "invalid type: sequence, expected a map"},
        {"profile as array of 9",
         inventory_with_profile(std::string(R"([")") + kId + R"(","p",9600,8,"None",1,"None",null,null])"),
         "invalid length 9, expected struct SerialProfile with 10 elements"},
        {"force_crlf 0",
         inventory_with_profile(profile_json().substr(0, profile_json().size() - 6) + "0}"),
         "invalid type: integer `0`, expected a boolean"},
        {"device as array of 4",
         R"({"hosts":{},"serial_profiles":{},"blocked_devices":[],"serial_instances":{"d":["f",null,null,false]}})", ""},
        {"device as array of 3",
         R"({"hosts":{},"serial_profiles":{},"blocked_devices":[],"serial_instances":{"d":["f",null,null]}})",
         "invalid length 3, expected struct SerialDeviceInfo with 4 elements"},
        {"device missing auto_connect",
         R"({"hosts":{},"serial_profiles":{},"blocked_devices":[],"serial_instances":{"d":{"friendly_name":""}}})",
         "missing field `auto_connect`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto text = app_config_from_json(c.text);
        // The value reader gets text that is already parsed, so each row in this table has to be
        // well-formed JSON.
        auto value = app_config_from_value(Json::parse(c.text));
        if (c.error.empty()) {
            EXPECT_TRUE(text) << text.error().text();
            EXPECT_TRUE(value) << value.error().text();
            // An accepted result holds no error, so the checks below must not run for it.
            continue;
        }
        // These two must be fatal: the lines below read error(), which exists only in a failed
        // result.
        ASSERT_FALSE(text);
        ASSERT_FALSE(value);
        // The text reader knows where it stands in the input and says so. A parsed value has lost
        // its positions, so the other message must not pretend to have one.
        EXPECT_NE(text.error().text().find(" at line "), std::string::npos) << text.error().text();
        EXPECT_EQ(value.error().text().find(" at line "), std::string::npos) << value.error().text();
        // Indexing is in range because empty texts took the `continue` above. The mark itself is
        // cut off before comparing.
        if (c.error[0] == '@') {  // prefix only
            EXPECT_TRUE(text.error().text().starts_with(c.error.substr(1))) << text.error().text();
            EXPECT_TRUE(value.error().text().starts_with(c.error.substr(1))) << value.error().text();
        } else {
            EXPECT_EQ(without_position(text.error().text()), c.error);
            EXPECT_EQ(value.error().text(), c.error);
        }
    }
}

// nested(2) gives "[[]]": arrays only, each holding the next, so the depth equals the argument.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// These depend on the raw text, such as depth, repeated names or what follows the end, or are
// judged differently once the text is parsed, so they go through the text reader alone.
TEST(Records, TextReaderOnlyFaults) {
    // Closes the object that a row opens with `{"x":` and supplies the required members, so the
    // depth of "x" alone decides the outcome.
    const std::string rest = R"(,"hosts":{},"serial_profiles":{},"blocked_devices":[]})";
    // The outer object counts as a level: 255 arrays inside it make 256 and pass, 256 make 257 and
    // fail. A member nobody knows is skipped but still parsed, so depth and syntax apply inside
    // it. `-0` turns into floating point, unlike `-1`, which stays an integer and fails on its
    // range. A fifth array element counts as trailing characters here, where the value reader
    // reports a wrong length.
    const std::vector<ReadCase> cases = {
        {"unknown member at the nesting limit", R"({"x":)" + nested(255) + rest, ""},
        {"unknown member past the nesting limit", R"({"x":)" + nested(256) + rest, "nested deeper than 256 levels"},
        {"50,000 levels", nested(50000), "nested deeper than 256 levels"},
        {"minus zero", inventory_with_host(host_json(kId, "-0")), "invalid type: floating point `-0.0`, expected u16"},
        {"repeated field",
         inventory_with_host(std::string(R"({"name":"a","id":")") + kId + R"(","name":"b"})"), "duplicate field `name`"},
        {"trailing characters", R"({"hosts":{},"serial_profiles":{},"blocked_devices":[]} x)", "trailing characters"},
        {"trailing white space only", "\t\r\n {\"hosts\":{},\"serial_profiles\":{},\"blocked_devices\":[]} \n", ""},
        {"surplus array element", R"([{},{},[],{},1])", "trailing characters"},
        {"empty input", "", "EOF while parsing a value"},
        {"unknown member must still be JSON", R"({"x":[1,}, "hosts":{}})", "@"},
        {"invalid UTF-8", "{\"hosts\":{},\"serial_profiles\":{},\"blocked_devices\":[\"\xff\"]}", "@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = app_config_from_json(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
        // For a bare "@" it is enough that reading failed and that the message carries a position.
        if (c.error != "@") {
            EXPECT_EQ(without_position(r.error().text()), c.error);
        }
    }
}

// Lines and columns count from 1. In the second line two spaces, the quoted name, the colon and a
// space fill columns 1 to 11, so the 5 stands in column 12.
TEST(Records, ErrorPositionNamesLineAndColumn) {
    auto r = app_config_from_json("{\n  \"hosts\": 5\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a map at line 2 column 12");
}

// Outcomes that come from working on a parsed value: repeated names are already gone, the number
// of elements is known beforehand, and members come in sorted order.
TEST(Records, ValueReaderOnlyRules) {
    // A surplus array element is a length error; a repeated name cannot reach it.
    auto surplus = app_config_from_value(Json::parse(R"([{},{},[],{},1])"));
    ASSERT_FALSE(surplus);
    // The 5 is the number of elements found, one more than the inventory has members.
    EXPECT_EQ(surplus.error().text(), "invalid length 5, expected fewer elements in array");

    // The parsed argument keeps the last of two equal names.
    auto last_wins = app_config_from_value(
        Json::parse(inventory_with_host(std::string(R"({"name":"a","id":")") + kId +
                                        R"(","name":"b","group":"","hostname":"","port":1,"username":"","enable_monitoring":false})")));
    // The host also leaves out password, key_path and color, so being accepted shows that an
    // object may lack them.
    ASSERT_TRUE(last_wins) << last_wins.error().text();
    EXPECT_EQ(last_wins->hosts.begin()->second.name, "b");

    // Members are visited in byte order, so of two spellings of one UUID the lower-case
    // one (sorting later) wins; the text reader keeps the one that stands later.
    const std::string upper = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
    std::string h_lower = host_json();
    std::string h_upper = host_json();
    // The quotes are part of the search, so it finds the value "n" and not the start of "name".
    h_lower.replace(h_lower.find("\"n\""), 3, "\"lower\"");
    h_upper.replace(h_upper.find("\"n\""), 3, "\"upper\"");
    // The lower-case key stands first in the text but sorts last, so the two readers must end with
    // different names.
    std::string text = std::string(R"({"hosts":{")") + kId + "\":" + h_lower + ",\"" + upper + "\":" + h_upper +
                       R"(},"serial_profiles":{},"blocked_devices":[]})";
    auto by_value = app_config_from_value(Json::parse(text));
    auto by_text = app_config_from_json(text);
    ASSERT_TRUE(by_value && by_text);
    // Two different JSON keys become one map entry, because keys are compared as UUIDs after
    // parsing.
    ASSERT_EQ(by_value->hosts.size(), 1u);
    EXPECT_EQ(by_value->hosts.begin()->second.name, "lower");
    EXPECT_EQ(by_text->hosts.begin()->second.name, "upper");

    // The order of members decides which fault is reported: "blocked_devices" sorts first.
    auto first_fault = app_config_from_value(Json::parse(R"({"hosts":5,"blocked_devices":5})"));
    ASSERT_FALSE(first_fault);
    // The wording tells which member was reached: a fault in "hosts" would have said `expected a
    // map`.
    EXPECT_EQ(first_fault.error().text(), "invalid type: integer `5`, expected a sequence");
}

// Neither reading nor writing brings a map key and the id inside its record into line, so an odd
// file survives a load and save as it was.
TEST(Records, KeyAndIdMismatchIsCarried) {
    const char* other = "00000000-0000-0000-0000-000000000001";
    auto r = app_config_from_json(inventory_with_host(host_json(kId), other));
    ASSERT_TRUE(r);
    std::string again = app_config_to_json(*r);
    // Looks for the key directly followed by the id, which proves both at once: the foreign key
    // was kept and the id was not overwritten by it.
    EXPECT_NE(again.find(std::string("\"") + other + "\":{\"id\":\"" + kId + "\""), std::string::npos) << again;
}

// Calls the readers for single serial records and for their maps directly, without an inventory
// around them.
TEST(Records, SerialRecordReaders) {
    auto p = serial_profile_from_json(profile_json());
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->baud_rate, 9600u);
    // Text, record, value and text again. The result matches only if the value keeps the members
    // in written order.
    std::string out = dump_json(to_value(*p));
    EXPECT_EQ(out, profile_json());
    auto arr = serial_device_info_from_value_array(Json::parse(R"(["f",null,"red",true])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->color, "red");
    EXPECT_TRUE(arr->auto_connect);
    // One map may mix both forms of a record: the first "a" is an object, the second an array.
    auto map = serial_instances_map_from_json(R"({"a":{"friendly_name":"x","auto_connect":false},"a":["y",null,null,true]})");
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("a").friendly_name, "y");  // a repeated map key replaces, no error
    // The record is empty and lacks its required fields too, yet the key's error is reported, so
    // keys are checked before their records.
    auto bad = serial_profiles_map_from_value(Json::parse(R"({"nope":{}})"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("UUID parsing failed: ")) << bad.error().text();
}
