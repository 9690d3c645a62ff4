// The ten configuration commands through the real dispatcher and a store on a real
// data folder.
#include <gtest/gtest.h>

#include <map>

#include "commands/registry.hpp"
#include "config/security.hpp"
#include "config/store.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"

using namespace pal;
using pal::testing::LogCapture;
using pal::testing::TestApp;

namespace {

// Sends commands by name with their arguments as JSON text; ok() and err() each assert one
// outcome, and call() leaves the judgement to the test. Members are destroyed in reverse order, so
// the capture also outlives the app.
struct Fixture {
    LogCapture logs;  // first, so that it hears the store's first load
    TestApp app{register_config_commands};

    // Loads a new store from the same folder, so only what reached the disk survives, and a store
    // with a password comes back locked.
    void restart() { app.state.store = config::ConfigStore::load(app.dir.path()); }

    Reply call(std::string_view name, const std::string& args = "{}") { return app.call(name, Json::parse(args)); }
    // A refused command is recorded as a failure and yields a null Json, so a caller's is_null()
    // check can pass although the test has already failed.
    Json ok(std::string_view name, const std::string& args = "{}") {
        Reply r = call(name, args);
        EXPECT_TRUE(r.ok) << name << ": " << r.body;
        return r.ok ? Json::parse(r.body) : Json();
    }
    std::string err(std::string_view name, const std::string& args = "{}") {
        Reply r = call(name, args);
        EXPECT_FALSE(r.ok) << name << " answered " << r.body;
        return r.body;
    }
    std::string log_text() const { return logs.text(); }
};

}  // namespace

// One store goes through set, change, restart, unlock, remove and set again. Each step needs the
// password left by the step before, so their order matters.
TEST(ConfigCommands, MasterPasswordLifecycle) {
    Fixture f;
    // The two answers are independent: get_security_status tells whether a password is set,
    // get_lock_status whether the store is still waiting for it.
    EXPECT_EQ(f.ok("get_lock_status"), false);
    EXPECT_EQ(f.ok("get_security_status"), false);

    struct Refused {
        const char* args;
        const char* error;
    };
    // Length counts in UTF-8 bytes, with four as the least: "abc" has three and "é" two. White
    // space alone is refused whatever its length, also beyond ASCII: the last case has 3 + 2 + 1 +
    // 1 = 7 bytes.
    for (const Refused& c : {Refused{R"({"newPass":"abc"})", "Password too short"},
                             Refused{R"({"newPass":"é"})", "Password too short"},
                             Refused{R"({"newPass":""})", "Password too short"},
                             Refused{R"({"newPass":"    "})", "Password too short"},
                             Refused{"{\"newPass\":\"\\u3000\\u00a0\\t\\n\"}", "Password too short"}}) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(f.err("set_master_password", c.args), c.error);
    }
    EXPECT_EQ(f.ok("get_security_status"), false);

    // Two characters of two bytes each are long enough.
    EXPECT_TRUE(f.ok("set_master_password", R"({"newPass":"éé"})").is_null());
    EXPECT_EQ(f.ok("get_security_status"), true);
    EXPECT_EQ(f.ok("get_lock_status"), false);  // stays unlocked until the next start

    // Changing or removing it takes the current one.
    EXPECT_EQ(f.err("set_master_password", R"({"newPass":"second-pw"})"), "Invalid Password");
    // An explicit null counts the same as a missing oldPass.
    EXPECT_EQ(f.err("set_master_password", R"({"oldPass":null,"newPass":"second-pw"})"), "Invalid Password");
    EXPECT_EQ(f.err("set_master_password", R"({"oldPass":"ee","newPass":"second-pw"})"), "Invalid Password");
    // Without newPass this asks for removal, which needs the current password just as a change
    // does.
    EXPECT_EQ(f.err("set_master_password", R"({"oldPass":"ee"})"), "Invalid Password");
    EXPECT_TRUE(f.ok("set_master_password", R"({"oldPass":"éé","newPass":"second-pw"})").is_null());
    // The first password stops working as soon as the change has succeeded.
    EXPECT_EQ(f.err("set_master_password", R"({"oldPass":"éé","newPass":"third-pw"})"), "Invalid Password");

    f.restart();
    EXPECT_EQ(f.ok("get_lock_status"), true);
    // No oldPass is given either, yet the answer is not "Invalid Password": the lock is checked
    // before the password.
    EXPECT_EQ(f.err("set_master_password", R"({"newPass":null})"), "Application is locked");
    EXPECT_EQ(f.err("get_app_config"), "LOCKED");
    // Unlike get_app_config, the tree answers a locked store with an empty list instead of an
    // error.
    EXPECT_EQ(f.ok("get_inventory_tree"), Json::array());
    // The trailing space makes this a different password; input is not trimmed. The failed attempt
    // must leave the store locked.
    EXPECT_EQ(f.err("unlock_app", R"({"password":"second-pw "})"), "Invalid Password");
    EXPECT_EQ(f.ok("get_lock_status"), true);
    EXPECT_EQ(f.err("unlock_app", "{}"),
              "invalid args `password` for command `unlock_app`: command unlock_app missing required key password");
    EXPECT_EQ(f.ok("unlock_app", R"({"password":"second-pw"})"), true);
    EXPECT_EQ(f.ok("get_lock_status"), false);

    // Removing: null newPass with the right oldPass.
    EXPECT_TRUE(f.ok("set_master_password", R"({"oldPass":"second-pw","newPass":null})").is_null());
    EXPECT_EQ(f.ok("get_security_status"), false);
    // Unprotected: any password unlocks, the empty one included; no oldPass needed.
    EXPECT_EQ(f.ok("unlock_app", R"({"password":""})"), true);
    EXPECT_TRUE(f.ok("set_master_password", R"({"newPass":"fourth-pw"})").is_null());
    f.restart();
    // Shows that the password set after the removal was written to the key file.
    EXPECT_EQ(f.ok("get_lock_status"), true);

    // The capture has heard every command above, so the search for the passwords covers refused
    // attempts as well as successful ones.
    std::string logs = f.log_text();
    EXPECT_NE(logs.find("palisandrix::config::security Master Password Set: Encrypted"), std::string::npos);
    EXPECT_NE(logs.find("palisandrix::config::security Master Password Removed: Plain"), std::string::npos);
    for (const char* secret : {"éé", "second-pw", "fourth-pw"}) EXPECT_EQ(logs.find(secret), std::string::npos);
}

// The arguments are complete and well formed, so the refusals can come only from the lock and not
// from argument checks.
TEST(ConfigCommands, LockedStoreRefusesChanges) {
    Fixture f;
    ASSERT_TRUE(f.ok("set_master_password", R"({"newPass":"pw-locked"})").is_null());
    f.restart();
    const char* locked = "Cannot update while locked";
    EXPECT_EQ(f.err("save_ssh_host", R"({"name":"n","host":"h","user":"u","pass":"p","port":22})"), locked);
    EXPECT_EQ(f.err("delete_ssh_host", R"({"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"})"), locked);
    EXPECT_EQ(f.err("save_serial_device", R"({"instanceId":"i","friendlyName":"f"})"), locked);
    EXPECT_EQ(f.err("save_app_config", R"({"config":{"hosts":{},"serial_profiles":{},"blocked_devices":[]}})"), locked);
    EXPECT_NE(f.log_text().find("palisandrix::commands::app_cmds Failed to update config store: Cannot update while locked"),
              std::string::npos);
}

// "Connect & Save" from an edit: an empty password field takes the edited host's
// password on the back end; a typed one wins; a bad or unknown source is refused.
TEST(ConfigCommands, SaveHostTakesThePasswordOfAnotherHost) {
    Fixture f;
    ASSERT_TRUE(f.ok("save_ssh_host", R"({"name":"old","host":"h","user":"u","pass":"s3cret-old","port":22})").is_null());
    // Only one host has been saved so far, so the first entry is the one to copy from.
    std::string old_id = f.ok("get_app_config")["hosts"].begin().key();
    // The values are spliced into JSON text unescaped, so they must not contain quotes or
    // backslashes. It uses call() because some of the saves are meant to fail.
    auto save = [&](const std::string& name, const std::string& pass, const std::string& from) {
        return f.call("save_ssh_host", R"({"name":")" + name + R"(","host":"h","user":"u","pass":")" + pass +
                                           R"(","port":22,"color":null,"passFrom":")" + from + "\"}");
    };
    EXPECT_TRUE(save("copy", "", old_id).ok);
    EXPECT_TRUE(save("typed", "new-pw", old_id).ok);
    EXPECT_EQ(save("bad", "", "not-a-uuid").body, "Invalid UUID");
    // passFrom is parsed even when a typed password makes the lookup needless, so a malformed id
    // is refused either way.
    EXPECT_EQ(save("bad", "typed", "not-a-uuid").body, "Invalid UUID");
    EXPECT_EQ(save("gone", "", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").body, "Host config not found");

    // Ids are generated, so the hosts are looked up by name. Exactly three entries, old, copy and
    // typed, also show that the refused saves stored nothing.
    std::map<std::string, Json> by_name;
    Json cfg = f.ok("get_app_config");
    for (auto& [key, h] : cfg["hosts"].items()) by_name[h["name"].get<std::string>()] = h;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["copy"]["password"], "s3cret-old");
    // Taking over a password must not take over the identity: the copy is a new host beside the
    // old one.
    EXPECT_NE(by_name["copy"]["id"], old_id);
    EXPECT_EQ(by_name["typed"]["password"], "new-pw");
    EXPECT_EQ(by_name["old"]["password"], "s3cret-old");
    EXPECT_EQ(f.log_text().find("s3cret-old"), std::string::npos);

    // Locked: the store's own refusal, not a lookup in the empty inventory.
    ASSERT_TRUE(f.ok("set_master_password", R"({"newPass":"pw-locked"})").is_null());
    f.restart();
    // A locked store has no hosts loaded, so looking up old_id first would wrongly answer "Host
    // config not found".
    EXPECT_EQ(save("locked", "", old_id).body, "Cannot update while locked");
}

TEST(ConfigCommands, InventoryCommands) {
    Fixture f;
    const std::string host_args = R"({"name":"web","host":"10.0.0.5","user":"root","pass":"hunter22","port":0,"color":"#abc"})";
    EXPECT_TRUE(f.ok("save_ssh_host", host_args).is_null());
    // Saving the same arguments again adds a second host with its own id; nothing is matched by
    // name or address.
    EXPECT_TRUE(f.ok("save_ssh_host", host_args).is_null());
    EXPECT_TRUE(f.ok("save_ssh_host", R"({"name":"db","host":"h","user":"u","pass":"","port":22,"color":null})").is_null());
    Json cfg = f.ok("get_app_config");
    ASSERT_EQ(cfg["hosts"].size(), 3u);
    std::vector<std::string> web_ids;
    for (auto& [key, h] : cfg["hosts"].items()) {
        // The map key and the id inside the entry must agree. The group, monitoring and key_path
        // values below are not in the arguments, so the command fills them in.
        EXPECT_EQ(key, h["id"]);
        EXPECT_EQ(h["group"], "Saved");
        EXPECT_EQ(h["enable_monitoring"], true);
        EXPECT_TRUE(h["key_path"].is_null());
        if (h["name"] == "web") {
            web_ids.push_back(key);
            // Port 0 is stored as given, not replaced by a default.
            EXPECT_EQ(h["port"], 0);
            EXPECT_EQ(h["password"], "hunter22");
            EXPECT_EQ(h["color"], "#abc");
        } else {
            EXPECT_EQ(h["password"], "");  // present, empty
            EXPECT_TRUE(h["color"].is_null());
        }
        // 32 hex digits and 4 hyphens make 36 characters. The version digit opens the third group,
        // at index 8 + 1 + 4 + 1 = 14.
        EXPECT_EQ(key.size(), 36u);
        EXPECT_EQ(key[14], '4');  // version 4
    }
    ASSERT_EQ(web_ids.size(), 2u);
    EXPECT_NE(web_ids[0], web_ids[1]);
    std::string logs = f.log_text();
    EXPECT_NE(logs.find("palisandrix::commands::app_cmds Saving SSH Host: web (root@10.0.0.5:0)"), std::string::npos);
    EXPECT_EQ(logs.find("hunter22"), std::string::npos);

    // Any accepted UUID spelling deletes the same host.
    std::string upper = web_ids[0];
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(f.ok("delete_ssh_host", R"({"id":")" + upper + "\"}").is_null());
    EXPECT_TRUE(f.ok("delete_ssh_host", R"({"id":"{)" + web_ids[1] + "}\"}").is_null());
    // Deleting an unknown id succeeds too, so only the count proves that both spellings matched:
    // three hosts less two leaves "db".
    EXPECT_EQ(f.ok("get_app_config")["hosts"].size(), 1u);
    // Neither an upper-case URN prefix nor an id one digit short is accepted.
    for (const char* bad : {"", "not-a-uuid", "URN:UUID:6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                            "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4"})
        EXPECT_EQ(f.err("delete_ssh_host", std::string(R"({"id":")") + bad + "\"}"), "Invalid UUID") << bad;
    // The form without hyphens parses as well, and an id that no host has is no error.
    EXPECT_TRUE(f.ok("delete_ssh_host", R"({"id":"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"})").is_null());

    EXPECT_TRUE(f.ok("save_serial_device", R"({"instanceId":"usb-1","friendlyName":"Board","color":"red"})").is_null());
    // The instance id is the key, so the second save replaces the first: the name changes and the
    // null clears "red".
    EXPECT_TRUE(f.ok("save_serial_device", R"({"instanceId":"usb-1","friendlyName":"Board 2","color":null})").is_null());
    Json dev = f.ok("get_app_config")["serial_instances"]["usb-1"];
    EXPECT_EQ(dev, Json::parse(R"({"friendly_name":"Board 2","profile_id":null,"color":null,"auto_connect":false})"));

    // Whole-inventory replacement; a faulty argument is refused before anything changes.
    const std::string pid = "0a1b2c3d-0000-4000-8000-000000000001";
    // There is no serial_instances member here, and it may be left out, while blocked_devices is
    // required, as the next call shows.
    const std::string replacement = R"({"config":{"hosts":{},"serial_profiles":{")" + pid + R"(":{"id":")" + pid +
                                    R"(","name":"Console","baud_rate":115200,"data_bits":8,"flow_control":"None","stop_bits":1,"parity":"None","force_crlf":true}},"blocked_devices":["b"]}})";
    EXPECT_EQ(f.err("save_app_config", R"({"config":{"hosts":{},"serial_profiles":{}}})"),
              "invalid args `config` for command `save_app_config`: missing field `blocked_devices`");
    // The one remaining host is still there, so the refused call changed nothing.
    EXPECT_EQ(f.ok("get_app_config")["hosts"].size(), 1u);
    EXPECT_TRUE(f.ok("save_app_config", replacement).is_null());
    Json tree = f.ok("get_inventory_tree");
    // Both root folders are present even when they have no children, and a profile's label is its
    // name.
    EXPECT_EQ(tree, Json::parse(R"([{"id":"root_ssh","label":"SSH Hosts","kind":"folder","children":[]},
        {"id":"root_serial","label":"Serial Profiles","kind":"folder","children":[
        {"id":")" + pid + R"(","label":"Console","kind":"serial","children":[]}]}])"));
    // Adds to the replaced inventory; the blocked device from the replacement must survive this
    // save.
    EXPECT_TRUE(f.ok("save_ssh_host", host_args).is_null());
    tree = f.ok("get_inventory_tree");
    ASSERT_EQ(tree[0]["children"].size(), 1u);
    EXPECT_EQ(tree[0]["children"][0]["kind"], "ssh");
    EXPECT_EQ(tree[0]["children"][0]["label"], "web");
    EXPECT_EQ(f.ok("get_app_config")["blocked_devices"], Json::parse(R"(["b"])"));

    // The saved file carries it all across a restart.
    f.restart();
    Json after = f.ok("get_app_config");
    EXPECT_EQ(after["hosts"].size(), 1u);
    EXPECT_EQ(after["serial_profiles"][pid]["force_crlf"], true);
    // "usb-1" is gone because the replacement did not name it: the new inventory is not merged
    // with the old one.
    EXPECT_TRUE(after["serial_instances"].empty());
}
