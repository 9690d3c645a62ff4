// Serial sessions through the real commands, over socat pty pairs standing in for
// devices: searching and connecting, data both ways, loss and reconnection, busy
// ports, baud rates, control lines and the output limit.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <cstdio>

#include "commands/registry.hpp"
#include "serial/enumerator.hpp"
#include "serial/output_buffer.hpp"
#include "serial/session_sender.hpp"
#include "serial/stream.hpp"
#include "serial/tty_port.hpp"
#include "socat_pair.hpp"
#include "support/app_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"

namespace pal {
namespace {

using namespace std::chrono_literals;
using testing::SocatPair;
namespace fs = std::filesystem;

// Drives the serial commands end to end: the fixture calls them by name, while a socat pair plays
// the device, so a test holds both ends of the line. Bytes written to the peer end come back
// through polling and gather in received_; sent data is read at the peer. A test has to see
// "Connected" before it expects data at the peer, since what is sent earlier is dropped. Sessions
// work in the background, so waits are loops with deadlines, and log lines tell why a status
// changed. CPU time and thread counts show that nothing spins or stays behind.
double cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    // Time of the whole process, user and kernel, so a background thread that spins counts even
    // while the test thread sleeps. The microseconds are added before the division: 0.7 s and 0.6
    // s give 1.3 s with no carry to handle.
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Reads exactly n bytes from the peer, or what came within the time-out.
std::string read_peer(int fd, std::size_t n, std::chrono::milliseconds timeout = 3s) {
    std::string out;
    // One deadline for the whole read: a peer that trickles single bytes cannot stretch it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms, so that the deadline is looked at again even when nothing
        // arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        // Asks for no more than is still missing, so bytes past n stay in the pty for the next
        // call: with n = 4 and 3 read, it asks for 1.
        ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got > 0) out.append(buf, static_cast<std::size_t>(got));
    }
    // May be shorter than n; callers notice through their comparison with the expected text.
    return out;
}

// Returns void because ASSERT_GT needs it. A failed assertion leaves only this helper, and the
// calling test goes on.
void write_peer(int fd, std::string_view data) {
    while (!data.empty()) {
        // The descriptor is a blocking one, so a large write waits until the session has drained
        // the pty. One call may take only a part, hence the loop.
        ssize_t n = ::write(fd, data.data(), data.size());
        ASSERT_GT(n, 0);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Gives each test a device folder of its own, so that the names in it are the only ones the test
// has to control.
class SerialSessions : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(devices_);
        fs::create_directory(peers_);
        // The extra folder is a setting outside the fixture, so TearDown has to clear it, or the
        // next user would search a deleted folder.
        serial::set_extra_device_folder(devices_);
    }
    void TearDown() override {
        // Sessions end here, while app_ and its state still exist. The test body has returned by
        // now, so its socat pairs are already gone.
        serial::stop_all_sessions(app_.state.serial_senders);
        serial::set_extra_device_folder(std::nullopt);
    }

    Reply call(std::string_view name, const Json& args) { return app_.call(name, args); }

    Reply start(const std::string& session, const std::string& device, Json baud = Json()) {
        Json args{{"profileId", "quick_connect"}, {"deviceInstanceId", device}, {"sessionId", session}};
        // A null rate is left out of the arguments altogether, which is how tests reach the
        // default rate.
        if (!baud.is_null()) args["baudRate"] = baud;
        return call("start_serial_session", args);
    }

    Reply send(const std::string& session, const std::string& data) {
        return call("send_serial_data", {{"sessionId", session}, {"data", data}});
    }

    // One poll: decoded data and status.
    std::pair<std::string, std::string> poll(const std::string& session) {
        // A poll takes the output away: whoever ignores the first element of the result loses
        // those bytes.
        Reply r = call("poll_serial", {{"sessionId", session}});
        EXPECT_TRUE(r.ok) << r.body;
        Json j = Json::parse(r.body);
        auto bytes = base64_decode(j["data"].get<std::string>());
        EXPECT_TRUE(bytes.has_value());
        return {std::string(bytes->begin(), bytes->end()), j["status"].get<std::string>()};
    }

    // Polls every 20 ms, as the page does, until the status is `want`; output that
    // arrives meanwhile is kept in received_, every status seen in seen_.
    bool wait_status(const std::string& session, const std::string& want, std::chrono::milliseconds timeout = 6s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto [data, status] = poll(session);
            received_ += data;
            // Only changes are stored, so Searching, Searching, Connected becomes two entries. A
            // status shorter than the pause between two polls can be missed.
            if (seen_.empty() || seen_.back() != status) seen_.push_back(status);
            if (status == want) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Counts everything in received_, including what wait_status gathered. Clear it first when a
    // second batch is expected, or the old bytes satisfy the wait.
    bool wait_data(const std::string& session, std::size_t n, std::chrono::milliseconds timeout = 6s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received_.size() < n && std::chrono::steady_clock::now() < deadline) {
            received_ += poll(session).first;
            std::this_thread::sleep_for(20ms);
        }
        return received_.size() >= n;
    }

    // The fixture never clears the captured lines, so a needle from an earlier connection still
    // matches. Tests that wait for a later one look for a different node name.
    bool logged(std::string_view needle) const { return logs_.count(needle) > 0; }

    // Not running yet: the caller chooses when start() makes the port appear. Do not copy a pair
    // after start(), as the copy's destructor would kill the same socat.
    SocatPair pair(const std::string& name) { return SocatPair(devices_ / name, peers_ / name); }

    // The order of the members matters: the two paths are built from dir_, and since destruction
    // runs backwards, the folder is removed last.
    testing::TempDir dir_;
    fs::path devices_ = dir_.path() / "devices";
    fs::path peers_ = dir_.path() / "peers";
    testing::LogCapture logs_;  // before the app, so that it hears the sessions end
    testing::TestApp app_{register_serial_commands};
    std::string received_;
    std::vector<std::string> seen_;
};

TEST_F(SerialSessions, SearchesUntilThePortAppearsThenCarriesBytesBothWays) {
    // Replies are compared as raw bodies: a text result is JSON and carries its quotes, an empty
    // one is null, and an error is plain text.
    ASSERT_EQ(start("s1", "devA").body, "\"Started\"");
    auto [data, status] = poll("s1");
    EXPECT_EQ(data, "");
    EXPECT_EQ(status, "Searching");
    // Accepted although no port is open. Had it been queued, it would come out ahead of "hi" in
    // the first read at the peer.
    EXPECT_EQ(send("s1", "dropped while searching").body, "null");
    std::this_thread::sleep_for(300ms);  // the supervisor takes it during its search pause

    auto devA = pair("devA");
    const auto t0 = std::chrono::steady_clock::now();
    devA.start();
    ASSERT_TRUE(wait_status("s1", "Connected"));
    std::printf("connected %.2f s after the device appeared\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // The log names the /dev/pts node, not the link, which shows that the link was resolved before
    // opening.
    EXPECT_TRUE(logged("palisandrix::serial::supervisor Connected to " + devA.device_node()));

    UniqueFd peer(devA.open_peer());
    ASSERT_EQ(send("s1", "hi\u0080").body, "null");
    // Text leaves as UTF-8: U+0080 becomes C2 80, so three characters make four bytes.
    EXPECT_EQ(read_peer(peer.get(), 4), "hi\xC2\x80");

    std::string big;
    // Larger than one 4096-byte read, and the running alphabet makes a lost or swapped piece show
    // in the comparison.
    for (int i = 0; i < 10000; ++i) big += static_cast<char>('A' + i % 26);
    write_peer(peer.get(), big);
    ASSERT_TRUE(wait_data("s1", big.size()));
    EXPECT_EQ(received_, big);
    // The polls above emptied the buffer, and nothing is delivered twice.
    EXPECT_EQ(poll("s1").first, "");

    // Raw bytes, not text: every byte value survives the base64 poll.
    std::string all;
    // Includes NUL, CR and the flow control bytes 0x11 and 0x13, which a terminal not in raw mode
    // could change or swallow.
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    received_.clear();
    write_peer(peer.get(), all);
    ASSERT_TRUE(wait_data("s1", all.size()));
    EXPECT_EQ(received_, all);
}

// The parameter is the signal that ends socat, because each one leaves the session different
// evidence of the loss.
class LossAndReconnect : public SerialSessions, public ::testing::WithParamInterface<int> {};

TEST_P(LossAndReconnect, HungUpPortIsALossNotASpinAndTheSessionComesBack) {
    auto devA = pair("devA");
    devA.start();
    ASSERT_EQ(start("s1", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("s1", "Connected"));

    devA.stop(GetParam());  // SIGKILL leaves the link behind: only the hang-up tells
    ASSERT_TRUE(wait_status("s1", "Searching"));
    EXPECT_TRUE(logged("Re-entering search mode."));
    // After SIGTERM either the missing link or the hang-up may be noticed first, so the exact
    // reason is checked only for SIGKILL.
    if (GetParam() == SIGKILL) {
        EXPECT_TRUE(logged("palisandrix::serial::supervisor Stream died (hardware disconnect). Re-entering search mode."));
        EXPECT_TRUE(logged("palisandrix::serial::stream Serial RX Error: "));
    }

    // A hung-up descriptor reports ready at once, so a loop that kept reading it would burn about
    // 1.5 s of CPU in this pause. The 0.3 s allowed leaves room for the regular searching.
    const double cpu0 = cpu_seconds();
    std::this_thread::sleep_for(1500ms);
    const double used = cpu_seconds() - cpu0;
    EXPECT_LT(used, 0.3) << "CPU seconds used in 1.5 s after the loss";

    // The new pair may get another /dev/pts number; the session finds it again by the name of the
    // link.
    devA.start();
    ASSERT_TRUE(wait_status("s1", "Connected"));
    UniqueFd peer(devA.open_peer());
    received_.clear();
    write_peer(peer.get(), "back again");
    ASSERT_TRUE(wait_data("s1", 10));
    EXPECT_EQ(received_, "back again");
    EXPECT_EQ(send("s1", "ok").body, "null");
    EXPECT_EQ(read_peer(peer.get(), 2), "ok");
}

INSTANTIATE_TEST_SUITE_P(Signals, LossAndReconnect, ::testing::Values(SIGTERM, SIGKILL));

TEST_F(SerialSessions, DeviceLeavingTheListIsALossAndItsReturnReconnectsWithoutError) {
    auto devA = pair("devA");
    devA.start();
    // Taken while the link exists: device_node() resolves it and would throw once the link is
    // removed.
    const std::string node = devA.device_node();
    ASSERT_EQ(start("s1", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("s1", "Connected"));

    fs::remove(devices_ / "devA");  // the port itself still works
    ASSERT_TRUE(wait_status("s1", "Searching", 4s));
    EXPECT_TRUE(logged("palisandrix::serial::supervisor Device vanished from registry. Re-entering search mode."));

    // Our old reader must have let go of the port, or its flock makes this "Error".
    seen_.clear();
    fs::create_symlink(node, devices_ / "devA");
    ASSERT_TRUE(wait_status("s1", "Connected"));
    // Comparing the whole list rules out an "Error" on the way, which wait_status alone would let
    // pass.
    EXPECT_EQ(seen_, (std::vector<std::string>{"Searching", "Connected"}));
}

// A lock is met at two moments: a port already listed is opened by the start command, which then
// fails outright, while a port that appears later is found by the supervisor and only changes the
// status.
TEST_F(SerialSessions, PortLockedByAnotherProgram) {
    auto devA = pair("devA");
    devA.start();
    UniqueFd holder(::open(devA.device_node().c_str(), O_RDWR | O_NOCTTY));
    // A flock belongs to the open file, not the process, so this second open shuts the session out
    // just as another program would.
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

    Reply r = start("s1", "devA");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, "Cannot open port (Busy or Access Denied): Device or resource busy (os error 16)");
    auto [data, status] = poll("s1");
    // The failed start left no session behind, and polling an id without a session still succeeds.
    EXPECT_EQ(status, "Disconnected");
    EXPECT_EQ(data, "");

    // Busy when the supervisor finds it: "Error" until the holder lets go.
    holder.reset();
    // The pair is made outside the device folder, so that its port can be locked before the
    // session is able to see it.
    fs::create_directory(dir_.path() / "staging");
    SocatPair devB(dir_.path() / "staging" / "devB", peers_ / "devB");
    devB.start();
    ASSERT_EQ(start("s2", "devB").body, "\"Started\"");
    UniqueFd holder2(::open(devB.device_node().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_EQ(::flock(holder2.get(), LOCK_EX | LOCK_NB), 0);
    // Comes after the lock: linked earlier, the port could be opened by the supervisor first and
    // "Error" would never show.
    fs::create_symlink(devB.device_node(), devices_ / "devB");
    ASSERT_TRUE(wait_status("s2", "Error"));
    EXPECT_TRUE(logged("palisandrix::commands::serial_cmds Serial Error: Device or resource busy (os error 16)"));
    std::this_thread::sleep_for(2500ms);  // a second attempt, still busy: no "Searching" in between
    EXPECT_EQ(poll("s2").second, "Error");
    // Commands sent while the port is busy are taken and dropped, as while searching.
    EXPECT_EQ(send("s2", "one,").body, "null");
    EXPECT_EQ(send("s2", "two").body, "null");
    // Gives the supervisor time to take both commands before the lock goes. Still waiting in the
    // channel, they might reach the port after the connection.
    std::this_thread::sleep_for(300ms);
    holder2.reset();
    ASSERT_TRUE(wait_status("s2", "Connected"));
    // The one "Searching" is the start. Falling back to it between attempts would add a second
    // entry, as seen_ records each change.
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), "Searching"), 1) << "statuses seen";
    UniqueFd peer(devB.open_peer());
    EXPECT_EQ(send("s2", "three").body, "null");
    // The first five bytes are "three", so "one," and "two" were dropped and not held back.
    EXPECT_EQ(read_peer(peer.get(), 5), "three");
}

// Linux keeps one entry per thread in this folder.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(SerialSessions, BusyPortKeepsAnsweringAndItsSessionStops) {
    fs::create_directory(dir_.path() / "staging");
    SocatPair dev(dir_.path() / "staging" / "devB", peers_ / "devB");
    dev.start();
    // Counted when the app is already up, so the difference at the end is down to the session
    // alone.
    const std::size_t threads_before = thread_count();
    ASSERT_EQ(start("s1", "devB").body, "\"Started\"");
    UniqueFd holder(::open(dev.device_node().c_str(), O_RDWR | O_NOCTTY));
    ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    fs::create_symlink(dev.device_node(), devices_ / "devB");
    ASSERT_TRUE(wait_status("s1", "Error"));

    // Twice the command channel's room: a supervisor that stopped taking commands
    // would hold the 101st send for good.
    auto slowest = std::chrono::nanoseconds(0);
    for (int i = 0; i < 200; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(send("s1", "x").body, "null") << "send " << i;
        slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    }
    // Bounds the worst send, not the average: a single one that had to wait for room would stand
    // out.
    EXPECT_LT(slowest, 1s);
    // A pin change needs an open port and says so, unlike a send, which is accepted and dropped in
    // the same state.
    EXPECT_EQ(call("toggle_serial_pin", {{"sessionId", "s1"}, {"pin", "dtr"}, {"enabled", true}}).body,
              "Not connected");
    EXPECT_EQ(poll("s1").second, "Error");

    // Stopping never waits for the port: the supervisor and the forwarders end.
    const auto t0 = std::chrono::steady_clock::now();
    serial::stop_all_sessions(app_.state.serial_senders);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(send("s1", "x").body, "Session not found");
    // Compared right after the call returns, with the port still locked: stopping has to wait for
    // its threads, not merely ask them to end.
    EXPECT_EQ(thread_count(), threads_before);
}

TEST_F(SerialSessions, NewSessionForTheSameDeviceStopsTheOlderOne) {
    auto devA = pair("devA");
    devA.start();
    ASSERT_EQ(start("old", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("old", "Connected"));

    // The older session is found by its device, not its id, and is stopped before the reply: the
    // polls below do not wait.
    ASSERT_EQ(start("new", "devA").body, "\"Started\"");
    EXPECT_EQ(poll("old").second, "Disconnected");
    EXPECT_EQ(send("old", "x").body, "Session not found");
    // The port is locked exclusively, so connecting shows that the old session has closed it.
    ASSERT_TRUE(wait_status("new", "Connected"));
    UniqueFd peer(devA.open_peer());
    EXPECT_EQ(send("new", "to new").body, "null");
    EXPECT_EQ(read_peer(peer.get(), 6), "to new");

    // The same session id started again replaces the session, not just its entries.
    ASSERT_EQ(start("new", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("new", "Connected"));
    // Three starts leave one entry: "old" went with the first "new", which was then replaced in
    // turn.
    EXPECT_EQ(app_.state.serial_senders.read()->size(), 1u);
}

TEST_F(SerialSessions, BaudRateOfTheSessionIsSetOnThePort) {
    auto devA = pair("devA");
    devA.start();
    // Asks a separate program, so the check does not rest on our own way of reading the rate. The
    // lock is advisory, so stty can open the port all the same.
    auto stty_speed = [&] {
        std::string cmd = "stty -F " + devA.device_node() + " speed";
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[64] = {};
        // Keeps the line end, which is why the expected speeds finish with one.
        std::fgets(buf, sizeof buf, p);
        ::pclose(p);
        return std::string(buf);
    };
    struct Case {
        Json baud;
        const char* speed;
    } cases[] = {{Json(), "115200\n"}, {Json(9600), "9600\n"}, {Json(57600), "57600\n"}};
    int n = 0;
    for (const auto& c : cases) {
        // A new id each round; starting it stops the previous session on the device, so the port
        // is opened afresh with the next rate.
        const std::string id = "b" + std::to_string(n++);
        ASSERT_EQ(start(id, "devA", c.baud).body, "\"Started\"");
        ASSERT_TRUE(wait_status(id, "Connected"));
        EXPECT_EQ(stty_speed(), c.speed);
    }
    // Zero is a valid u32 and is refused by the command itself. The two below fail earlier, while
    // the arguments are read: 4294967296 is one more than a u32 can hold.
    EXPECT_EQ(start("z", "devA", Json(0)).body, "Invalid baud rate: 0");
    EXPECT_EQ(start("z", "devA", Json(-1)).body,
              "invalid args `baudRate` for command `start_serial_session`: invalid value: integer `-1`, expected u32");
    EXPECT_EQ(start("z", "devA", Json(4294967296ll)).body,
              "invalid args `baudRate` for command `start_serial_session`: invalid value: integer `4294967296`, "
              "expected u32");
    Reply no_profile = call("start_serial_session", {{"deviceInstanceId", "devA"}, {"sessionId", "z"}});
    EXPECT_EQ(no_profile.body,
              "invalid args `profileId` for command `start_serial_session`: command start_serial_session missing "
              "required key profileId");
    // None of the refused starts left a session under this id.
    EXPECT_EQ(poll("z").second, "Disconnected");
}

TEST(SerialPort, RatesOutsideTheTableGoThroughBother) {
    testing::TempDir dir;
    SocatPair p(dir.path() / "dev", dir.path() / "peer");
    p.start();
    auto fd = serial::tty::open_exclusive(p.device_node());
    ASSERT_TRUE(fd) << fd.error().text();
    // With 9600 among the others, the port also has to go from a free rate back to a table rate
    // and out again.
    for (std::uint32_t baud : {250000u, 31250u, 9600u, 1234567u}) {
        ASSERT_TRUE(serial::tty::configure_raw(fd->get(), baud)) << baud;
        EXPECT_EQ(serial::tty::read_baud(fd->get()).value(), baud);
    }
    // The port layer words this without the colon that the command uses.
    EXPECT_EQ(serial::tty::configure_raw(fd->get(), 0).error().text(), "Invalid baud rate 0");
    EXPECT_FALSE(serial::tty::open_exclusive(p.device_node()));  // our own flock excludes a second open
}

TEST_F(SerialSessions, ControlLines) {
    auto devA = pair("devA");
    devA.start();
    ASSERT_EQ(start("s1", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("s1", "Connected"));
    auto pin = [&](const std::string& id, const char* name, bool on) {
        return call("toggle_serial_pin", {{"sessionId", id}, {"pin", name}, {"enabled", on}}).body;
    };
    EXPECT_EQ(pin("s1", "dtr", true), "null");
    EXPECT_EQ(pin("s1", "rts", false), "null");
    EXPECT_EQ(pin("s1", "DTR", true), "Invalid pin");
    // The session is looked up before the pin name is checked, so a wrong name on an unknown
    // session reports the session.
    EXPECT_EQ(pin("never", "DTR", true), "Session not found");
    EXPECT_EQ(pin("never", "dtr", true), "Session not found");
    // A pty has no modem lines: the change fails quietly and the session carries on.
    UniqueFd peer(devA.open_peer());
    EXPECT_EQ(send("s1", "after").body, "null");
    EXPECT_EQ(read_peer(peer.get(), 5), "after");
    EXPECT_EQ(poll("s1").second, "Connected");

    testing::TempDir dir;
    SocatPair other(dir.path() / "dev", dir.path() / "peer");
    other.start();
    // Opened without a session, so that the error a session keeps quiet about can be seen.
    auto stream = serial::SerialStream::open(other.device_node(), 115200, {});
    ASSERT_TRUE(stream);
    auto dtr = stream->set_dtr(true);
    ASSERT_FALSE(dtr);
    EXPECT_EQ(dtr.error().text(), "Inappropriate ioctl for device (os error 25)");
    EXPECT_FALSE(stream->set_rts(false));
}

TEST_F(SerialSessions, UnpolledOutputIsCappedWithTheMarker) {
    auto devA = pair("devA");
    devA.start();
    ASSERT_EQ(start("s1", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("s1", "Connected"));
    UniqueFd peer(devA.open_peer());
    std::string flood(serial::kOutputLimit + 200000, 'x');
    // With nothing but 'x' any tail would match below; the marks every 997 bytes tie it to its
    // place in the flood.
    for (std::size_t i = 0; i < flood.size(); i += 997) flood[i] = 'y';
    write_peer(peer.get(), flood);
    // Wait until everything reached the buffer without taking it out.
    std::size_t settled = 0;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(50ms);
        // The map is held only to the end of this round, so the sleep above leaves the reader free
        // to append.
        auto map = app_.state.serial_buffers.read();
        std::size_t now = map->at("s1").size();
        // Settled means the same size twice, 50 ms apart, and below the limit, since the overflow
        // has cut the buffer by then. Gives up after about 10 s.
        if (now == settled && now > 0 && now < serial::kOutputLimit) break;
        settled = now;
    }
    auto [data, status] = poll("s1");
    ASSERT_TRUE(data.starts_with(serial::kOverflowMarker));
    const std::string tail = data.substr(serial::kOverflowMarker.size());
    EXPECT_TRUE(flood.ends_with(tail));
    // The cut comes when the next chunk no longer fits, so more than the limit less one chunk is
    // dropped. Of the flood, at most 200000 bytes and one chunk can remain.
    EXPECT_LE(data.size(), serial::kOverflowMarker.size() + 200000 + serial::kChunkSize);
}

// The folder's links are listed under their own names, what the page shows and saves
// names under; each is opened through where it leads when a session opens it.
TEST_F(SerialSessions, LinksAreListedUnderTheirNamesAndOpenedWhereTheyLeadNow) {
    auto devB = pair("devB");
    // Made in reverse order, yet devA has to be listed first.
    auto devA = pair("devA");
    devB.start();
    devA.start();
    auto listed = [&] {
        Reply r = call("list_serial_devices", Json::object());
        EXPECT_TRUE(r.ok) << r.body;
        // Leaves out real ports of the machine running the test: their ids are paths beginning
        // with "/dev/", not "dev".
        Json ours = Json::array();
        for (const auto& e : Json::parse(r.body))
            if (e["hardware_id"] == "Unknown" && e["instance_id"].get<std::string>().starts_with("dev")) ours.push_back(e);
        return dump_json(ours);
    };
    const std::string both =
        R"J([{"port_name":"devA","friendly_name":"Serial Port (devA)","hardware_id":"Unknown","instance_id":"devA"},)J"
        R"J({"port_name":"devB","friendly_name":"Serial Port (devB)","hardware_id":"Unknown","instance_id":"devB"}])J";
    EXPECT_EQ(listed(), both);

    // A page-supplied id is looked up, never opened: the node behind a link is no
    // listed name, and neither is a path that is not a device at all.
    ASSERT_EQ(start("s1", devA.device_node() + "x").body, "\"Started\"");
    ASSERT_EQ(start("s2", devA.device_node()).body, "\"Started\"");
    // Something that must not happen cannot be waited for, so the supervisor gets time to connect
    // wrongly.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(poll("s1").second, "Searching");
    EXPECT_EQ(poll("s2").second, "Searching");

    ASSERT_EQ(start("s3", "devA").body, "\"Started\"");
    ASSERT_TRUE(wait_status("s3", "Connected"));
    EXPECT_TRUE(logged("palisandrix::serial::supervisor Connected to " + devA.device_node()));

    // Replugged onto another pty: the old pair goes, the link leads to a new one. The
    // list reads as before, and the session follows the link to its new port.
    SocatPair devC(dir_.path() / "devC", peers_ / "devC");  // outside the folder
    // Started while devA still runs, so the two cannot share a /dev/pts number and the log line
    // for C is unmistakable.
    devC.start();
    const std::string c_node = devC.device_node();
    // SIGTERM, so that socat removes its link: create_symlink fails on a name that exists.
    devA.stop();
    fs::create_symlink(c_node, devices_ / "devA");
    EXPECT_EQ(listed(), both);
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    // Waits for the log line because the status may still read "Connected" from the old port.
    while (!logged("palisandrix::serial::supervisor Connected to " + c_node) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(logged("palisandrix::serial::supervisor Connected to " + c_node));
    ASSERT_TRUE(wait_status("s3", "Connected"));
    UniqueFd c_peer(devC.open_peer());
    EXPECT_EQ(send("s3", "to C").body, "null");
    EXPECT_EQ(read_peer(c_peer.get(), 4), "to C");

    // Pointed at B's port while C still works: a new connect opens B.
    const fs::path tmp = devices_ / ".devA.new";
    fs::create_symlink(devB.device_node(), tmp);
    // A rename replaces the link in one step. Removing it first would leave a moment without the
    // device, which the session could take for a loss.
    fs::rename(tmp, devices_ / "devA");
    EXPECT_EQ(listed(), both);
    ASSERT_EQ(start("s4", "devA").body, "\"Started\"");
    EXPECT_EQ(poll("s3").second, "Disconnected");  // the older session of the device stopped
    ASSERT_TRUE(wait_status("s4", "Connected"));
    UniqueFd b_peer(devB.open_peer());
    EXPECT_EQ(send("s4", "to B").body, "null");
    EXPECT_EQ(read_peer(b_peer.get(), 4), "to B");
}

}  // namespace
}  // namespace pal
