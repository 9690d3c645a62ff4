/*
 * Checks how commands given by name and JSON arguments are turned into replies. The fixture
 * registers small echo handlers, so a reply's body shows what the handler read or which argument
 * was refused. One test runs a table of calls through call(), which returns the reply directly;
 * the others use invoke(), which says whether the name was taken and hands the reply to a
 * callback. The last test floods the dispatcher to see that replies are neither lost, doubled nor
 * produced on the calling thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "support/app_fixture.hpp"

using namespace pal;

namespace {

struct Fixture : pal::testing::TestApp {
    Fixture() {
        // Echo commands exercising each argument kind, in table order.
        dispatcher.add("save_ssh_host", [](CommandContext& c) -> Result<Json> {
            // Replies are compared as text, so the order of these assignments is the key order the
            // expected bodies must have: name, port, color.
            Json out;
            out["name"] = c.text("name");
            out["port"] = c.u16("port");
            // A color that is absent and one that is null both read as no value, and both come
            // back as an explicit null.
            auto color = c.opt_text("color");
            out["color"] = color ? Json(*color) : Json(nullptr);
            return out;
        });
        dispatcher.add("resize", [](CommandContext& c) -> Result<Json> { return Json(c.u32("rows")); });
        dispatcher.add("toggle", [](CommandContext& c) -> Result<Json> { return Json(c.flag("enabled")); });
        dispatcher.add("delete_ssh_host", [](CommandContext& c) -> Result<Json> {
            // The value is not used. The read itself has to refuse a missing or null id, as the
            // handler would otherwise answer null.
            c.text("id");
            return Json(nullptr);
        });
        dispatcher.add("fails", [](CommandContext&) -> Result<Json> { return fail("Session not found"); });
        // An exception that leaves a handler must become a failed reply with the text `Internal
        // error: boom`.
        dispatcher.add("throws", [](CommandContext&) -> Result<Json> { throw std::runtime_error("boom"); });
        dispatcher.add("list", [](CommandContext& c) -> Result<Json> { return Json(c.text_array("excludes")); });
        dispatcher.add("copy", [](CommandContext& c) -> Result<Json> {
            auto src = c.text("src");
            auto dst = c.opt_text("dst");
            // A null dst adds nothing, so the reply is src alone.
            return Json(src + dst.value_or(""));
        });
        dispatcher.add("send", [](CommandContext& c) -> Result<Json> { return Json(c.text("data")); });
        // Outside bytes in an error text: a file name that is not UTF-8, a cut character.
        dispatcher.add("fails_with_bytes", [](CommandContext&) -> Result<Json> {
            // 0xFF occurs in no UTF-8 text and 0xC3 lacks its second byte; each must come back as
            // one U+FFFD with the text around it unchanged.
            return fail("Permission denied: bad\xff.txt in caf\xc3");
        });
    }
};

}  // namespace

// Each row is one call with its exact reply. Numbers are tried at the edges of their type: 65535
// fits u16 and 70000 does not, 4294967295 fits u32 and one more does not. A whole number out of
// range is an invalid value, while 22.5 or a string is an invalid type. Unknown keys such as
// `extra` are ignored.
TEST(Dispatcher, ArgumentRules) {
    Fixture f;
    struct Case {
        const char* cmd;
        const char* args;
        bool ok;
        const char* body;
    } cases[] = {
        {"save_ssh_host", R"({"name":"a","port":22})", true, R"({"name":"a","port":22,"color":null})"},
        {"save_ssh_host", R"({"name":"a","port":22,"color":null})", true, R"({"name":"a","port":22,"color":null})"},
        {"save_ssh_host", R"({"name":"a","port":65535,"color":"red","extra":1})", true,
         R"({"name":"a","port":65535,"color":"red"})"},
        {"save_ssh_host", R"({"name":"a","port":70000})", false,
         "invalid args `port` for command `save_ssh_host`: invalid value: integer `70000`, expected u16"},
        {"save_ssh_host", R"({"name":"a","port":-1})", false,
         "invalid args `port` for command `save_ssh_host`: invalid value: integer `-1`, expected u16"},
        {"save_ssh_host", R"({"name":"a","port":22.5})", false,
         "invalid args `port` for command `save_ssh_host`: invalid type: floating point `22.5`, expected u16"},
        {"save_ssh_host", R"({"name":"a","port":"22"})", false,
         "invalid args `port` for command `save_ssh_host`: invalid type: string \"22\", expected u16"},
        {"save_ssh_host", R"({"name":"a","port":22,"color":5})", false,
         "invalid args `color` for command `save_ssh_host`: invalid type: integer `5`, expected a string"},
        // The first argument that cannot be taken decides.
        {"save_ssh_host", R"({"port":"x"})", false,
         "invalid args `name` for command `save_ssh_host`: command save_ssh_host missing required key name"},
        {"delete_ssh_host", R"({})", false,
         "invalid args `id` for command `delete_ssh_host`: command delete_ssh_host missing required key id"},
        // Arguments that are not an object: every key absent.
        {"delete_ssh_host", R"([1,2])", false,
         "invalid args `id` for command `delete_ssh_host`: command delete_ssh_host missing required key id"},
        {"delete_ssh_host", R"({"id":null})", false,
         "invalid args `id` for command `delete_ssh_host`: invalid type: null, expected a string"},
        {"resize", R"({"rows":4294967295})", true, "4294967295"},
        {"resize", R"({"rows":4294967296})", false,
         "invalid args `rows` for command `resize`: invalid value: integer `4294967296`, expected u32"},
        {"toggle", R"({"enabled":1})", false,
         "invalid args `enabled` for command `toggle`: invalid type: integer `1`, expected a boolean"},
        {"toggle", R"({"enabled":false})", true, "false"},
        {"list", R"({"excludes":["a","b"]})", true, R"(["a","b"])"},
        {"list", R"({"excludes":"a"})", false,
         "invalid args `excludes` for command `list`: invalid type: string \"a\", expected a sequence"},
        {"fails", R"({})", false, "Session not found"},
        // A path cut at a NUL would name another file; elsewhere a NUL is data.
        {"copy", R"({"src":"/tmp/a\u0000b"})", false,
         "invalid args `src` for command `copy`: the path contains a NUL character"},
        {"copy", R"({"src":"/tmp/a","dst":"/tmp/b\u0000"})", false,
         "invalid args `dst` for command `copy`: the path contains a NUL character"},
        {"copy", R"({"src":"/tmp/a","dst":null})", true, R"("/tmp/a")"},
        {"send", R"({"data":"a\u0000b"})", true, R"("a\u0000b")"},
        // Error texts leave as valid UTF-8, the bytes that are not replaced.
        {"fails_with_bytes", R"({})", false, "Permission denied: bad\xEF\xBF\xBD.txt in caf\xEF\xBF\xBD"},
        {"throws", R"({})", false, "Internal error: boom"},
        // Names match byte for byte.
        {"Save_ssh_host", R"({})", false, "Command Save_ssh_host not found"},
        {"save_ssh_host ", R"({})", false, "Command save_ssh_host  not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + c.args);
        Reply r = f.dispatcher.call(c.cmd, Json::parse(c.args));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.body, c.body);
    }
}

// invoke reports an unknown name through its return value alone, and the callback stays uncalled;
// call() answers the same fault with a `not found` body.
TEST(Dispatcher, UnknownNameIsNotTaken) {
    Fixture f;
    bool called = false;
    EXPECT_FALSE(f.dispatcher.invoke("nope", Json::object(), [&](Reply) { called = true; }));
    EXPECT_FALSE(called);
}

// Sends 1000 calls without waiting in between: every tenth goes to `throws` (100 calls), the other
// 900 to `slow_echo`, so failures and successes are mixed while many calls are open.
TEST(Dispatcher, ConcurrentCallsAreEachAnsweredOnceOffTheCallingThread) {
    Fixture f;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ran_on_caller{false};
    f.dispatcher.add("slow_echo", [&](CommandContext& c) -> Result<Json> {
        // Only noted here and checked at the end, on the test's own thread. The flag is atomic
        // because handlers may run at the same time.
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return Json(c.u32("n"));
    });
    constexpr int kCalls = 1000;
    std::mutex m;
    std::condition_variable cv;
    std::map<std::uint32_t, int> answers;
    int done = 0;
    for (int i = 0; i < kCalls; ++i) {
        const char* cmd = i % 10 == 0 ? "throws" : "slow_echo";
        // i is copied because the loop moves on before the reply arrives; the rest is shared by
        // reference and changed under m.
        ASSERT_TRUE(f.dispatcher.invoke(cmd, Json{{"n", i}}, [&, i](Reply r) {
            std::lock_guard g(m);
            answers[static_cast<std::uint32_t>(i)]++;
            // The echoed number ties a reply to its own call: a reply handed to the wrong callback
            // would carry another i.
            if (i % 10 != 0) EXPECT_EQ(r.body, std::to_string(i));
            else EXPECT_FALSE(r.ok);
            ++done;
            cv.notify_all();
        }));
    }
    std::unique_lock g(m);
    // The time limit turns a lost reply into a failure, where a plain wait would hang.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return done == kCalls; }));
    // A late second reply needs m to record itself, so the lock is given up during the pause.
    g.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a second answer would show up here
    g.lock();
    // The count in `done` is not enough: one call answered twice and another never still gives
    // 1000, but then only 999 keys are here and one of them has n = 2.
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
    for (const auto& [i, n] : answers) EXPECT_EQ(n, 1) << i;
    EXPECT_FALSE(ran_on_caller);
}
