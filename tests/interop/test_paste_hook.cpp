// The paste hook on a private Xvfb: small X windows of our own stand in for a file
// manager and for other programs, and xdotool makes the clicks a user would.
#include "interop/paste_hook.hpp"
#include "interop/paste_hook_seams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pal::interop::arm_paste_hook;
using pal::interop::paste_hook_state;

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Xvfb on a display number of its own choosing, so parallel tests never share a root
// window; -noreset, since the server would otherwise reset (and refuse connections for a
// moment) each time the last client leaves.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                     "-noreset", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

struct Event {
    std::uint8_t type;
    std::uint8_t detail;
    std::uint16_t state;
    xcb_window_t window;
};

// The test's own client: windows that stand in for other programs, and their events.
class Client {
public:
    Client() : c_(xcb_connect(nullptr, nullptr)) { screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data; }
    ~Client() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    xcb_connection_t* conn() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // A window at (x, y) inside `parent` (the root when none), with WM_CLASS when given.
    xcb_window_t window(int x, int y, int w, int h, const std::string& wm_class = "", xcb_window_t parent = 0) {
        xcb_window_t id = xcb_generate_id(c_);
        std::uint32_t mask = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
                             XCB_EVENT_MASK_KEY_RELEASE;
        std::uint32_t values[] = {screen_->white_pixel, mask};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, parent ? parent : root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                          values);
        if (!wm_class.empty()) {
            std::string value = wm_class + '\0' + wm_class + '\0';
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(value.size()), value.data());
        }
        xcb_map_window(c_, id);
        windows_.push_back(id);
        sync();
        return id;
    }

    void destroy_all() {
        for (xcb_window_t w : windows_) xcb_destroy_window(c_, w);
        windows_.clear();
        sync();
        drain();
    }

    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // Events of our windows that have arrived by now.
    std::vector<Event> drain() {
        sync();
        std::vector<Event> out;
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            std::uint8_t type = e->response_type & 0x7f;
            if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
                out.push_back({type, k->detail, k->state, k->event});
            }
            std::free(e);
        }
        return out;
    }

    xcb_keycode_t keycode(xcb_keysym_t sym) {
        const xcb_setup_t* setup = xcb_get_setup(c_);
        auto* map = xcb_get_keyboard_mapping_reply(
            c_, xcb_get_keyboard_mapping(c_, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1), nullptr);
        xcb_keycode_t found = 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        int per = map->keysyms_per_keycode;
        for (int k = 0; k <= setup->max_keycode - setup->min_keycode && !found; ++k)
            for (int i = 0; i < per && !found; ++i)
                if (syms[k * per + i] == sym) found = static_cast<xcb_keycode_t>(setup->min_keycode + k);
        std::free(map);
        return found;
    }

    // true when the server let us grab Alt+Button1 on the root, i.e. nobody else holds it.
    bool grab_alt_click() {
        auto cookie = xcb_grab_button_checked(c_, 0, root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                                              XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, 1, XCB_MOD_MASK_1);
        xcb_generic_error_t* error = xcb_request_check(c_, cookie);
        std::free(error);
        return error == nullptr;
    }
    void ungrab_alt_click() {
        xcb_ungrab_button(c_, 1, root(), XCB_MOD_MASK_1);
        sync();
    }

private:
    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    std::vector<xcb_window_t> windows_;
};

int xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()); }

void alt_click_at(int x, int y) {
    ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y)), 0);
    ASSERT_EQ(xdotool("keydown alt click 1 keyup alt"), 0);
}

void click_at(int x, int y) {
    ASSERT_EQ(xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y)), 0);
    ASSERT_EQ(xdotool("click 1"), 0);
}

constexpr xcb_keysym_t kAltL = 0xffe9, kControlL = 0xffe3, kV = 0x0076;

class PasteHookTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        display_ = new PrivateDisplay();
        ::setenv("DISPLAY", display_->name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_SESSION_TYPE");
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        ASSERT_FALSE(display_->name().empty()) << "Xvfb did not start";
        client_ = std::make_unique<Client>();
        ASSERT_TRUE(client_->ok()) << "cannot connect to " << display_->name() << ": xcb error "
                                   << xcb_connection_has_error(client_->conn());
        pal::interop::set_paste_hook_timeout_for_tests(3s);
    }
    void TearDown() override {
        settle();
        client_->destroy_all();
        client_.reset();
    }

    // No arming, and no timer of one, may reach into what follows: a timer outlives an
    // early paste and would end a later arming.
    static void settle() {
        EXPECT_TRUE(wait_for([] { return !paste_hook_state().armed && !paste_hook_state().hook; }, 10s));
        std::this_thread::sleep_for(pal::interop::paste_hook_timeout_duration() + 100ms);
    }

    // Arms and waits until the grab is in place; returns when it armed.
    static std::chrono::steady_clock::time_point arm_and_wait() {
        const auto armed_at = std::chrono::steady_clock::now();
        arm_paste_hook();
        EXPECT_TRUE(wait_for([] { return paste_hook_state().hook.load() != nullptr; }, 5s)) << "hook not installed";
        return armed_at;
    }

    // Still armed, unless the arming made at `armed_at` has reached its time limit
    // meanwhile (a busy machine can take that long over a few clicks): then the
    // check says nothing either way.
    static bool still_armed_since(std::chrono::steady_clock::time_point armed_at) {
        if (paste_hook_state().armed) return true;
        return std::chrono::steady_clock::now() >= armed_at + pal::interop::paste_hook_timeout_duration();
    }

    // Our windows' events once `done` holds for them (or after 5 s), and whatever came
    // with them.
    template <class Done>
    std::vector<Event> events_until(Done done) {
        std::vector<Event> out;
        auto take = [&] {
            auto more = client_->drain();
            out.insert(out.end(), more.begin(), more.end());
        };
        wait_for(
            [&] {
                take();
                return done(out);
            },
            5s);
        take();
        return out;
    }
    // Once a paste's eight key events have come.
    std::vector<Event> paste_events() {
        return events_until([](const std::vector<Event>& e) { return keys(e).size() >= 8; });
    }
    // Once an ordinary click (its press, and the user's Alt press and release) has come.
    std::vector<Event> click_events(bool with_alt) {
        return events_until(
            [with_alt](const std::vector<Event>& e) { return presses(e) >= 1 && keys(e).size() >= (with_alt ? 2u : 0u); });
    }

    static std::vector<std::pair<std::uint8_t, xcb_keycode_t>> keys(const std::vector<Event>& events) {
        std::vector<std::pair<std::uint8_t, xcb_keycode_t>> out;
        for (const Event& e : events)
            if (e.type == XCB_KEY_PRESS || e.type == XCB_KEY_RELEASE) out.emplace_back(e.type, e.detail);
        return out;
    }
    static int presses(const std::vector<Event>& events) {
        int n = 0;
        for (const Event& e : events) n += e.type == XCB_BUTTON_PRESS;
        return n;
    }

    static PrivateDisplay* display_;
    std::unique_ptr<Client> client_;
};

PrivateDisplay* PasteHookTest::display_ = nullptr;

TEST_F(PasteHookTest, AltClickOnAFileManagerBecomesCtrlVAndTheClickIsSwallowed) {
    client_->window(100, 100, 300, 200, "org.gnome.Nautilus");
    arm_and_wait();
    alt_click_at(200, 200);
    ASSERT_TRUE(wait_for([] { return !paste_hook_state().armed && !paste_hook_state().hook; }, 5s));
    auto events = paste_events();
    EXPECT_EQ(presses(events), 0);
    const xcb_keycode_t alt = client_->keycode(kAltL), ctrl = client_->keycode(kControlL), v = client_->keycode(kV);
    using K = std::pair<std::uint8_t, xcb_keycode_t>;
    // The user's Alt press, then the paste with Alt lifted, then the user's Alt release.
    std::vector<K> expected = {{XCB_KEY_PRESS, alt}, {XCB_KEY_RELEASE, alt}, {XCB_KEY_PRESS, ctrl},
                               {XCB_KEY_PRESS, v},   {XCB_KEY_RELEASE, v},   {XCB_KEY_RELEASE, ctrl},
                               {XCB_KEY_PRESS, alt}, {XCB_KEY_RELEASE, alt}};
    EXPECT_EQ(keys(events), expected);
    for (const Event& e : events)
        if (e.type == XCB_KEY_PRESS && e.detail == v) {
            EXPECT_TRUE(e.state & XCB_MOD_MASK_CONTROL);
            EXPECT_FALSE(e.state & XCB_MOD_MASK_1) << "Alt must be up during the paste";
        }

    // One paste ends the hook: the next Alt+click is an ordinary click.
    alt_click_at(210, 210);
    events = click_events(true);
    EXPECT_EQ(presses(events), 1);
    EXPECT_EQ(keys(events).size(), 2u);  // only the user's Alt
}

TEST_F(PasteHookTest, CapsLockOrNumLockOnDoesNotHideTheAltClick) {
    pal::interop::set_paste_hook_timeout_for_tests(1500ms);
    client_->window(100, 100, 300, 200, "Pcmanfm");
    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        ASSERT_EQ(xdotool(std::string("key ") + lock), 0);  // on
        client_->drain();
        arm_and_wait();
        alt_click_at(200, 200);
        EXPECT_TRUE(wait_for([] { return !paste_hook_state().armed; }, 5s));
        auto events = paste_events();
        EXPECT_EQ(presses(events), 0);
        EXPECT_EQ(keys(events).size(), 8u);
        ASSERT_EQ(xdotool(std::string("key ") + lock), 0);  // off again
        settle();
    }
}

TEST_F(PasteHookTest, TheClassMayBeOnAnyOfTheFirstEightWindowsUpward) {
    // Window chains of `depth` windows below a classed top-level one, the pointer over
    // the deepest: the classed window is the (depth + 1)-th window of the walk.
    struct Case {
        int depth;
        bool pastes;
    };
    pal::interop::set_paste_hook_timeout_for_tests(1500ms);
    for (Case c : {Case{0, true}, Case{7, true}, Case{8, false}}) {
        SCOPED_TRACE("depth " + std::to_string(c.depth));
        xcb_window_t w = client_->window(100, 100, 400, 300, "Thunar");
        for (int i = 0; i < c.depth; ++i) w = client_->window(2, 2, 380 - 4 * i, 280 - 4 * i, "", w);
        client_->drain();
        const auto armed_at = arm_and_wait();
        alt_click_at(250, 250);
        auto events = c.pastes ? paste_events() : click_events(true);
        if (c.pastes) {
            EXPECT_TRUE(wait_for([] { return !paste_hook_state().armed; }, 5s));
            EXPECT_EQ(presses(events), 0);
            EXPECT_EQ(keys(events).size(), 8u);
        } else {
            EXPECT_TRUE(still_armed_since(armed_at));
            EXPECT_EQ(presses(events), 1);
            EXPECT_EQ(keys(events).size(), 2u);
        }
        settle();
        client_->destroy_all();
    }
}

TEST_F(PasteHookTest, OtherClicksPassUnchangedAndTheHookStaysArmed) {
    xcb_window_t manager = client_->window(100, 100, 300, 200, "Nemo");
    xcb_window_t other = client_->window(600, 100, 300, 200, "gnome-terminal-server");
    const auto armed_at = arm_and_wait();

    click_at(200, 200);  // no Alt over the file manager
    auto events = click_events(false);
    ASSERT_EQ(presses(events), 1);
    EXPECT_EQ(events.front().window, manager);
    EXPECT_TRUE(keys(events).empty());
    EXPECT_TRUE(still_armed_since(armed_at));

    alt_click_at(700, 200);  // Alt over another program: replayed to it
    events = click_events(true);
    ASSERT_EQ(presses(events), 1);
    for (const Event& e : events)
        if (e.type == XCB_BUTTON_PRESS) {
            EXPECT_EQ(e.window, other);
            EXPECT_TRUE(e.state & XCB_MOD_MASK_1);
        }
    EXPECT_EQ(keys(events).size(), 2u);  // the user's Alt, nothing of ours
    EXPECT_TRUE(still_armed_since(armed_at));

    xdotool("mousemove 200 200 click 3");  // right click
    events = click_events(false);
    EXPECT_EQ(presses(events), 1);
    EXPECT_TRUE(still_armed_since(armed_at));
}

TEST_F(PasteHookTest, AfterTheTimeLimitTheGrabIsGone) {
    pal::interop::set_paste_hook_timeout_for_tests(800ms);
    client_->window(100, 100, 300, 200, "dolphin");
    arm_and_wait();
    EXPECT_FALSE(client_->grab_alt_click()) << "the hook should hold Alt+click";
    ASSERT_TRUE(wait_for([] { return !paste_hook_state().armed && !paste_hook_state().hook; }, 5s));
    EXPECT_TRUE(client_->grab_alt_click());
    client_->ungrab_alt_click();
    alt_click_at(200, 200);
    auto events = click_events(true);
    EXPECT_EQ(presses(events), 1);
    EXPECT_EQ(keys(events).size(), 2u);
}

TEST_F(PasteHookTest, ArmingWhileArmedStartsNothingNew) {
    arm_and_wait();
    const auto first = paste_hook_state().thread_id.load();
    void* hook = paste_hook_state().hook.load();
    arm_paste_hook();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(paste_hook_state().thread_id.load(), first);
    EXPECT_EQ(paste_hook_state().hook.load(), hook);
}

TEST_F(PasteHookTest, AnOldTimeoutEndsANewerArming) {
    constexpr auto kLifetime = 2500ms;
    pal::interop::set_paste_hook_timeout_for_tests(kLifetime);
    client_->window(100, 100, 300, 200, "Caja");
    // The newer arming must begin before the first one's timer is due, and well before
    // its own could be: a round where the paste took too long shows nothing, so it is
    // tried again.
    bool shown = false;
    for (int attempt = 0; attempt < 5 && !shown; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const auto first_armed = arm_and_wait();
        alt_click_at(200, 200);  // pastes: the first hook ends, its timer runs on
        ASSERT_TRUE(wait_for([] { return !paste_hook_state().armed && !paste_hook_state().hook; }, 5s));
        std::this_thread::sleep_for(800ms);  // the two timers apart
        const auto armed_again = std::chrono::steady_clock::now();
        if (armed_again + 500ms > first_armed + kLifetime) {
            settle();
            client_->drain();
            continue;
        }
        arm_and_wait();
        ASSERT_TRUE(wait_for([] { return !paste_hook_state().armed; }, 5s));
        // The second arming's own timer starts after it arms, so it cannot end it this soon.
        EXPECT_LT(std::chrono::steady_clock::now(), armed_again + kLifetime);
        client_->drain();
        shown = true;
    }
    EXPECT_TRUE(shown) << "every paste took longer than the arming's time limit";
}

// Arms again the moment the current arming ends: the ended arming's clean-up must
// leave the new one alone, and the new grab must wait for the old one to go.
// `lifetime`, when given, is the new arming's time limit (set before it arms).
void rearm_the_moment_the_arming_ends(std::optional<std::chrono::milliseconds> lifetime = std::nullopt) {
    while (paste_hook_state().armed.load()) {
    }
    if (lifetime) pal::interop::set_paste_hook_timeout_for_tests(*lifetime);
    arm_paste_hook();
}

bool thread_alive(std::uint64_t tid) { return std::filesystem::exists("/proc/self/task/" + std::to_string(tid)); }

TEST_F(PasteHookTest, ARearmRightAfterAPasteKeepsTheNewArming) {
    // Long enough for the five rounds on a busy machine, so the first arming's timer
    // ends only the last one.
    pal::interop::set_paste_hook_timeout_for_tests(8s);
    client_->window(100, 100, 300, 200, "Thunar");
    arm_and_wait();
    auto last_rearm = std::chrono::steady_clock::now();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        client_->drain();
        void* pasting = paste_hook_state().hook.load();
        last_rearm = std::chrono::steady_clock::now();
        std::thread rearm(rearm_the_moment_the_arming_ends, std::nullopt);
        alt_click_at(200, 200);
        rearm.join();
        auto events = paste_events();
        EXPECT_EQ(presses(events), 0);
        EXPECT_EQ(keys(events).size(), 8u);
        EXPECT_TRUE(paste_hook_state().armed);
        EXPECT_TRUE(wait_for(
            [&] {
                void* hook = paste_hook_state().hook.load();
                return hook != nullptr && hook != pasting;
            },
            5s))
            << "new hook not installed";
    }
    // The last arming still ends with the first one's timer, before its own could.
    ASSERT_TRUE(wait_for([] { return !paste_hook_state().armed && !paste_hook_state().hook; }, 9s));
    EXPECT_LT(std::chrono::steady_clock::now(), last_rearm + 8s);
    client_->drain();
}

TEST_F(PasteHookTest, ARearmRightAfterATimeoutKeepsTheNewArming) {
    client_->window(100, 100, 300, 200, "Thunar");
    ASSERT_EQ(xdotool("mousemove 200 200"), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        pal::interop::set_paste_hook_timeout_for_tests(2s);
        arm_and_wait();
        void* timed_out = paste_hook_state().hook.load();
        const std::uint64_t timed_out_thread = paste_hook_state().thread_id.load();
        // The new arming lives long enough for a click on any machine; settle() waits
        // out its timer, which the paste leaves running.
        rearm_the_moment_the_arming_ends(5s);
        void* rearmed = nullptr;
        ASSERT_TRUE(wait_for(
            [&] {
                rearmed = paste_hook_state().hook.load();
                return rearmed != nullptr && rearmed != timed_out;
            },
            5s))
            << "new hook not installed";
        // Once the timed-out arming's thread is gone, its clean-up is all done: it must
        // have left the new arming as it was.
        ASSERT_TRUE(wait_for([&] { return !thread_alive(timed_out_thread); }, 5s));
        EXPECT_TRUE(paste_hook_state().armed);
        EXPECT_EQ(paste_hook_state().hook.load(), rearmed);
        client_->drain();
        ASSERT_EQ(xdotool("keydown alt click 1 keyup alt"), 0);
        auto events = paste_events();
        EXPECT_EQ(presses(events), 0);
        EXPECT_EQ(keys(events).size(), 8u);
        settle();
    }
}

TEST_F(PasteHookTest, AGrabHeldByAnotherClientCannotBeInstalled) {
    ASSERT_TRUE(client_->grab_alt_click());
    ::testing::internal::CaptureStderr();
    arm_paste_hook();
    bool ended = wait_for([] { return !paste_hook_state().armed; }, 5s);
    std::string err = ::testing::internal::GetCapturedStderr();
    client_->ungrab_alt_click();
    ASSERT_TRUE(ended);
    EXPECT_EQ(err, "[HOOK] Failed to install hook.\n");
    EXPECT_EQ(paste_hook_state().hook.load(), nullptr);
}

TEST_F(PasteHookTest, WithoutAnX11SessionTheHookCannotBeInstalled) {
    const std::string display = display_->name();
    struct Case {
        const char* display;
        const char* wayland;
    };
    for (Case c : {Case{nullptr, nullptr}, Case{":987", nullptr}, Case{display.c_str(), "wayland-0"}}) {
        if (c.display)
            ::setenv("DISPLAY", c.display, 1);
        else
            ::unsetenv("DISPLAY");
        if (c.wayland)
            ::setenv("WAYLAND_DISPLAY", c.wayland, 1);
        else
            ::unsetenv("WAYLAND_DISPLAY");
        ::testing::internal::CaptureStderr();
        arm_paste_hook();
        bool ended = wait_for([] { return !paste_hook_state().armed; }, 5s);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ended);
        EXPECT_EQ(err, "[HOOK] Failed to install hook.\n") << (c.display ? c.display : "no DISPLAY");
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // A later copy arms again.
    arm_and_wait();
}

}  // namespace
