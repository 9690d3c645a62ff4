// The SFTP client against a real OpenSSH server: files and folders through a
// session handle, host-id resolution, the registry commands, connection reuse and
// the channel budget.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <regex>
#include <thread>

#include "app/sftp_sources.hpp"
#include "config/security.hpp"
#include "connection/sftp/channel_budget.hpp"
#include "connection/sftp/dedicated_pool.hpp"
#include "connection/sftp/session.hpp"
#include "connection/ssh_connection.hpp"
#include "sftp_test_env.hpp"
#include "support/sftp_fault_server.hpp"

namespace pal::testing {
namespace {

using sftp::Status;

TEST(SftpClient, ListsStatsWritesAndReadsFiles) {
    PAL_REQUIRE_SSHD(sshd);
    // The server runs as this machine, so a path under the local temporary folder names the same
    // file over SFTP and on disk.
    SftpTestApp app;
    const auto host_id = app.save_host(*sshd);
    TempDir remote;
    const std::string dir = remote.path().string();

    // The saved host's id is enough to get a session. The reference s belongs to the handle h, so
    // h has to live until the last use of s at the end of the test.
    auto h = sftp::get_or_create_sftp_session(sftp_sources(app.state), host_id);
    ASSERT_TRUE(h) << h.error().text();
    auto& s = h->session();
    EXPECT_EQ(s.max_read_size(), 261120u);  // OpenSSH's limits, asked for at the start
    EXPECT_TRUE(s.has_fsync());
    EXPECT_TRUE(s.has_posix_rename());

    ASSERT_TRUE(s.mkdir(dir + "/sub"));
    // A file larger than one request, written in one call.
    std::string content(700000, '\0');
    // With i * 7 alone the pattern repeats every 256 bytes and the 32768-byte chunks read below
    // would all look alike. Adding i / 251 shifts it: byte 0 is 0 but byte 32768 is 130, so a
    // chunk put back in the wrong place shows up.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    {
        auto f = s.open(dir + "/sub/data.bin", sftp::kOpenCreateTruncate);
        ASSERT_TRUE(f) << f.error().text;
        ASSERT_TRUE(s.write(*f, 0, as_bytes(content)));
        ASSERT_TRUE(s.fsync(*f));
        ASSERT_TRUE(s.close(*f));
    }
    // Read straight from the disk, not through the client, so a mistake shared by its write and
    // read paths cannot cancel itself out.
    EXPECT_EQ(slurp(remote.path() / "sub/data.bin"), content);

    auto st = s.stat(dir + "/sub/data.bin");
    ASSERT_TRUE(st);
    EXPECT_EQ(st->size, content.size());
    EXPECT_TRUE(st->is_regular());
    EXPECT_TRUE(s.stat(dir + "/sub")->is_dir());
    sftp::Attrs mode;
    // 0100640 is the regular-file type 0100000 plus the mode 0640. The check below masks with
    // 07777 because the server reports the type bits too. Only the permissions are set here; the
    // read-back further down also shows that the content survived the change.
    mode.permissions = 0100640;
    ASSERT_TRUE(s.setstat(dir + "/sub/data.bin", mode));
    EXPECT_EQ(*s.lstat(dir + "/sub/data.bin")->permissions & 07777, 0640u);

    // Pipelined reads in any order give the bytes back.
    {
        auto f = s.open(dir + "/sub/data.bin", sftp::kOpenReadOnly);
        ASSERT_TRUE(f);
        std::vector<std::future<sftp::SftpResult<std::vector<std::uint8_t>>>> parts;
        const std::uint32_t chunk = 32768;
        // All requests go out before the first answer is awaited: 700000 bytes make 22 chunks. The
        // last starts at 688128 and still asks for 32768 bytes, though only 11872 are left, so a
        // short answer at the end of the file must count as success.
        for (std::uint64_t off = 0; off < content.size(); off += chunk) parts.push_back(s.read_async(*f, off, chunk));
        std::string back;
        // The futures are collected in offset order, so appending rebuilds the file whatever order
        // the answers came in.
        for (auto& p : parts) {
            auto r = p.get();
            ASSERT_TRUE(r) << r.error().text;
            back.append(r->begin(), r->end());
        }
        EXPECT_EQ(back, content);
        auto fst = s.fstat(*f);
        ASSERT_TRUE(fst);
        EXPECT_EQ(fst->size, content.size());
        mode.permissions = 0100600;
        EXPECT_TRUE(s.fsetstat(*f, mode));
        // Reading at exactly the file's size is the end-of-file case: the client reports it as
        // success with no bytes, not as an error.
        auto eof = s.read(*f, content.size(), chunk);
        ASSERT_TRUE(eof);
        EXPECT_TRUE(eof->empty());
        EXPECT_TRUE(s.close(*f));
    }

    // Create-new refuses an existing file and leaves it untouched.
    auto again = s.open(dir + "/sub/data.bin", sftp::kOpenCreateNew);
    ASSERT_FALSE(again);
    EXPECT_EQ(slurp(remote.path() / "sub/data.bin").size(), content.size());

    for (int i = 0; i < 250; ++i) spit(remote.path() / ("f" + std::to_string(i)), "x");
    auto list = s.list_dir(dir);
    ASSERT_TRUE(list) << list.error().text;
    // The 250 files f0 to f249 and the folder sub make 251 entries.
    EXPECT_EQ(list->size(), 251u);  // "." and ".." left out
    for (const auto& e : *list) EXPECT_TRUE(e.name != "." && e.name != "..");

    ASSERT_TRUE(s.rename(dir + "/f0", dir + "/renamed"));
    EXPECT_TRUE(std::filesystem::exists(remote.path() / "renamed"));
    // Plain v3 rename refuses an existing target; the OpenSSH extension replaces it.
    EXPECT_FALSE(s.rename(dir + "/f1", dir + "/renamed"));
    EXPECT_TRUE(s.posix_rename(dir + "/f1", dir + "/renamed"));
    EXPECT_TRUE(s.remove(dir + "/renamed"));
    // The file goes first, because a folder must be empty before rmdir can remove it.
    EXPECT_TRUE(s.remove(dir + "/sub/data.bin"));
    EXPECT_TRUE(s.rmdir(dir + "/sub"));

    auto missing = s.stat(dir + "/nothing-here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().status, Status::NoSuchFile);
    EXPECT_EQ(missing.error().text, "No such file");
    auto missing_dir = s.list_dir(dir + "/nothing-here");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().text, "No such file");
    // With one request per chunk the 22 reads above already pass this bound. It proves that the
    // counter moves without fixing the exact number of requests.
    EXPECT_GT(s.requests_sent(), 20u);
}

using clock = std::chrono::steady_clock;

// Gives the error text of a lookup, or a marker no error equals, so that an unexpected success
// shows as a readable mismatch. The handle is dropped on return, so a successful lookup keeps
// nothing in use.
std::string lookup_error(AppState& state, std::string_view host_id) {
    auto h = sftp::get_or_create_sftp_session(sftp_sources(state), host_id);
    return h ? std::string("(resolved)") : h.error().text();
}

// Resolves the host id and proves the session works with one STAT.
void expect_usable(AppState& state, std::string_view host_id) {
    // A failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes
    // on with its next line.
    auto h = sftp::get_or_create_sftp_session(sftp_sources(state), host_id);
    ASSERT_TRUE(h) << h.error().text();
    auto st = h->session().stat("/");
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(st->is_dir());
}

// Opens a terminal under a session id chosen by the caller and hands the same id back for use in
// lookups. It returns a value, so it can only use EXPECT: the id comes back even when the connect
// failed.
std::string connect_terminal(SftpTestApp& app, const std::string& host_id, const std::string& session_id) {
    auto r = app.call("connect_ssh", {{"sessionId", session_id}, {"hostId", host_id}});
    EXPECT_TRUE(r.ok) << r.body;
    return session_id;
}

// First come the ids that must resolve, then those that must fail with one common text. The locked
// store comes last because it replaces the application's store, after which the saved host can no
// longer be looked up.
TEST(SftpLookup, HostIdForms) {
    PAL_REQUIRE_SSHD(sshd);
    SftpTestApp app;
    const auto host_id = app.save_host(*sshd);
    const auto uuid = *Uuid::parse(host_id);
    const auto key = app.call("sftp_open_session", {{"hostId", host_id}});
    ASSERT_TRUE(key.ok) << key.body;
    const auto live = connect_terminal(app, host_id, "sess_live00001");
    const auto gone = connect_terminal(app, host_id, "sess_gone00001");
    // This id has the same form as the live one but its terminal has ended, so it must fail like
    // an unknown id.
    ASSERT_TRUE(app.call("disconnect_ssh", {{"sessionId", gone}}).ok);

    std::string hex = host_id;
    std::erase(hex, '-');
    std::string upper = host_id;
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The command's body is JSON, so parsing it removes the quotes around the key. The other ids
    // are a terminal's session id and the saved host's UUID as stored, in capitals, without
    // dashes, in braces and as a URN.
    for (const std::string& ok : {Json::parse(key.body).get<std::string>(), live, host_id, upper, hex,
                                  "{" + host_id + "}", "urn:uuid:" + host_id}) {
        SCOPED_TRACE(ok);
        expect_usable(app.state, ok);
    }
    const std::string not_found = "Invalid Host ID or Session not found: ";
    for (const std::string& bad : {std::string("LOCAL"), std::string("local"), gone, std::string("sess"),
                                   std::string("sess_"), std::string(""), Uuid::random_v4().to_string()}) {
        SCOPED_TRACE(bad);
        // The error repeats the id exactly as it was passed in, so the empty id leaves the text
        // ending after the colon and space.
        EXPECT_EQ(lookup_error(app.state, bad), not_found + bad);
    }

    // While the store is locked a saved host's id names nothing.
    ASSERT_TRUE(config::set_key_password(app.state.store->key_path(), *app.state.store->current_key(), "locked pw"));
    // Setting the password does not by itself give this test a locked store. Loading it again from
    // disk yields one that has not been unlocked, which the next assertion confirms before the
    // lookups rely on it.
    app.state.store = config::ConfigStore::load(app.dir.path());
    ASSERT_TRUE(app.state.store->is_locked());
    EXPECT_EQ(lookup_error(app.state, host_id), not_found + host_id);
    EXPECT_EQ(lookup_error(app.state, uuid.to_string()), not_found + host_id);
}

TEST(SftpRegistry, OpenAndCloseSessions) {
    PAL_REQUIRE_SSHD(sshd);
    SftpTestApp app;
    const auto host_id = app.save_host(*sshd);
    for (const std::string& bad : {std::string("LOCAL"), std::string("sess_abcdefghi"), std::string(""),
                                   Uuid::random_v4().to_string()}) {
        auto r = app.call("sftp_open_session", {{"hostId", bad}});
        EXPECT_FALSE(r.ok);
        // This command answers one fixed text without the id, unlike the lookup error tested
        // above.
        EXPECT_EQ(r.body, "Host configuration not found");
    }
    auto a = app.call("sftp_open_session", {{"hostId", host_id}});
    auto b = app.call("sftp_open_session", {{"hostId", host_id}});
    ASSERT_TRUE(a.ok && b.ok) << a.body << b.body;
    const auto ka = Json::parse(a.body).get<std::string>(), kb = Json::parse(b.body).get<std::string>();
    // The key is "sftp_" and a lowercase version 4 UUID: the third group starts with 4, the fourth
    // with 8, 9, a or b.
    const std::regex form("sftp_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(ka, form)) << ka;
    EXPECT_NE(ka, kb);
    // Two independent connections: closing one leaves the other usable.
    {
        // The two handles can be held together because their keys differ. They end with this
        // block, before ka is looked up again, since one key serves one handle at a time.
        auto ha = sftp::get_or_create_sftp_session(sftp_sources(app.state), ka);
        auto hb = sftp::get_or_create_sftp_session(sftp_sources(app.state), kb);
        ASSERT_TRUE(ha && hb);
        EXPECT_NE(ha->client().connection, hb->client().connection);
    }
    {
        // Closing an entry in use lets its command finish; the key then names nothing.
        auto ha = sftp::get_or_create_sftp_session(sftp_sources(app.state), ka);
        ASSERT_TRUE(ha);
        // The close returns while ha is still held. It must not wait for the handle, which this
        // same thread would never get to release.
        EXPECT_EQ(app.call("sftp_close_session", {{"sessionId", ka}}).body, "null");
        EXPECT_TRUE(ha->session().stat("/"));
    }
    EXPECT_EQ(lookup_error(app.state, ka), "Invalid Host ID or Session not found: " + ka);
    expect_usable(app.state, kb);
    // Closing is harmless to repeat: a key already closed, an empty one and an unknown one get the
    // same null answer as a real close.
    for (const std::string& k : {ka, std::string(""), std::string("nothing")})
        EXPECT_EQ(app.call("sftp_close_session", {{"sessionId", k}}).body, "null");
}

TEST(SftpRegistry, CommandsOnOneKeyRunOneAfterAnother) {
    PAL_REQUIRE_SSHD(sshd);
    SftpTestApp app;
    const auto host_id = app.save_host(*sshd);
    const auto key = Json::parse(app.call("sftp_open_session", {{"hostId", host_id}}).body).get<std::string>();
    // The first counter holds how many threads have a handle right now, the second the highest
    // number seen. If the key did not serialise its users, the four threads would overlap in the
    // sleep and the peak would pass 1.
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto h = sftp::get_or_create_sftp_session(sftp_sources(app.state), key);
            ASSERT_TRUE(h);
            int now = ++inside;
            most = std::max(most.load(), now);
            EXPECT_TRUE(h->session().stat("/"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Counted down while h is still held. If the handle went first, the next thread could
            // enter before the count dropped and give a false peak of 2.
            --inside;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
}

TEST(SftpStart, ServerWithoutSftpRefusesClearly) {
    auto* plain = no_sftp_server();
    if (!plain) GTEST_SKIP() << SshdServer::skip_reason();
    SftpTestApp app;
    const auto host_id = app.save_host(*plain);
    const std::string refused = "SFTP session init failed: The server refused the SFTP subsystem";
    const auto term = connect_terminal(app, host_id, "sess_nosftp001");
    // The same refusal reaches the user by three routes, told apart by the prefix: over a
    // terminal's connection, over a connection made for a host id, and from the open command.
    EXPECT_EQ(lookup_error(app.state, term), "SFTP Piggyback failed: " + refused);
    EXPECT_EQ(lookup_error(app.state, host_id), "SFTP Handshake Failed: " + refused);
    auto r = app.call("sftp_open_session", {{"hostId", host_id}});
    EXPECT_EQ(r.body, "SFTP Init failed: " + refused);
    // A host that cannot be reached at all.
    config::HostConfig down = key_host(*plain);
    // The port is a free one, so nothing should be listening and the connect itself fails, before
    // SFTP is involved. Only the prefix is checked, as the rest depends on the connection error.
    down.port = free_local_port();
    ASSERT_TRUE(app.state.store->save_host(down));
    auto e = lookup_error(app.state, down.id.to_string());
    EXPECT_TRUE(e.starts_with("Dedicated SFTP Connection Failed: ")) << e;
}

TEST(SftpBudget, TwelveConcurrentCommandsOnOneTerminal) {
    PAL_REQUIRE_SSHD(sshd);  // OpenSSH's default MaxSessions (10)
    SftpTestApp app;
    auto host = key_host(*sshd);
    host.enable_monitoring = true;  // the probe opens a channel of its own every few seconds
    ASSERT_TRUE(app.state.store->save_host(host));
    const auto term = connect_terminal(app, host.id.to_string(), "sess_budget001");
    std::shared_ptr<connection::SshConnection> conn;
    {
        auto s = app.state.ssh_sessions.read();
        // The connection is copied out as a shared pointer and the access to the session map ends
        // with the block, before the threads start their own lookups.
        conn = s->at(term)->connection();
    }
    std::atomic<std::size_t> most{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&] {
            auto h = sftp::get_or_create_sftp_session(sftp_sources(app.state), term);
            ASSERT_TRUE(h) << h.error().text();
            // Sampled while this thread holds its handle, so its own use of the connection falls
            // within the measurement.
            most = std::max(most.load(), sftp::sftp_channels_in_use(conn));
            auto list = h->session().list_dir("/");
            ASSERT_TRUE(list) << list.error().text;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all overlap
            ++ok;
        });
    for (auto& t : threads) t.join();
    // Commands beyond the channel limit must wait for their turn and then succeed; none may be
    // turned away.
    EXPECT_EQ(ok.load(), 12);
    EXPECT_LE(most.load(), sftp::kMaxSftpChannelsPerConnection);
    // The bound above shows the limit is not exceeded. Equality adds that it is used in full, so a
    // client that ran the commands one by one would fail here.
    EXPECT_EQ(most.load(), sftp::kMaxSftpChannelsPerConnection);
    // The terminal's connection came through it all (a refused channel must not end it).
    EXPECT_TRUE(conn->is_alive());
    auto shell = app.state.ssh_sessions.read()->at(term);
    EXPECT_TRUE(shell->shell_task_running());
}

// Ten terminals of one host and an SFTP session open for each at once: more than
// the server's 10 sessions per connection, so the sessions go to further
// connections of the host instead of being refused.
TEST(SftpBudget, SessionsOfTerminalsBeyondOneConnectionsLimit) {
    PAL_REQUIRE_SSHD(sshd);  // OpenSSH's default MaxSessions (10)
    SftpTestApp app;
    const auto host_id = app.save_host(*sshd);
    std::vector<std::string> terms;
    for (int i = 0; i < 10; ++i) terms.push_back(connect_terminal(app, host_id, "sess_full" + std::to_string(100 + i)));
    // The handles are kept to the end of the test. Released after each round, they would free
    // their places and the sessions would never add up to more than one connection can take.
    std::vector<sftp::SftpSessionHandle> held;
    for (const auto& t : terms) {
        auto h = sftp::get_or_create_sftp_session(sftp_sources(app.state), t);
        ASSERT_TRUE(h) << t << ": " << h.error().text();
        auto st = h->session().stat("/");
        ASSERT_TRUE(st) << st.error().text;
        held.push_back(std::move(*h));
    }
    // One host is in use, so the first map entry is its list of connections. Ten shells and ten
    // SFTP sessions make 20 server sessions; at 10 per connection that takes at least two.
    EXPECT_GE(app.state.connections.read()->begin()->second.size(), 2u);
    for (auto& h : held) EXPECT_TRUE(h.session().list_dir("/"));
}

// Sign-ins the server logged since `mark`.
int logins_since(const SshdServer& s, std::size_t mark) {
    auto log = s.log_since(mark);
    int n = 0;
    // After a hit the search resumes one character further on, so the same log entry is not
    // counted twice.
    for (std::size_t p = 0; (p = log.find("Accepted publickey", p)) != std::string::npos; ++p) ++n;
    return n;
}

// Ends every client connection of `s` by killing the server processes that serve them
// (the listener's descendants; this test program started them all).
void drop_server_connections(const SshdServer& s) {
    std::ifstream pidfile(s.dir() / "sshd.pid");
    long listener = 0;
    pidfile >> listener;
    // An unreadable pid file leaves listener at 0, and the function stops here before any process
    // is signalled.
    ASSERT_GT(listener, 0);
    std::map<long, long> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::ifstream st(e.path() / "stat");
        std::string line;
        // Entries without a readable stat line are skipped, which also covers a process that ends
        // while the folder is being walked.
        if (!std::getline(st, line)) continue;
        // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
        // parentheses, so the last closing one counts. From "812 (a) b) S 640" the text two
        // characters after it is "S 640", giving state S and parent 640.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        long ppid;
        rest >> state >> ppid;
        parent[std::atol(e.path().filename().c_str())] = ppid;
    }
    for (auto [pid, ppid] : parent) {
        // Climbs from each process towards the root. With listener 100, child 120 and grandchild
        // 130, the climb from 130 goes 120, then 100, and 130 is killed. It starts at the parent,
        // so the listener itself is spared and can accept new logins. The parents come from the
        // snapshot, so killing 120 first does not hide 130.
        for (long up = ppid; up > 1; up = parent.contains(up) ? parent[up] : 0)
            if (up == listener) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                break;
            }
    }
}

TEST(SftpDedicated, ReusedSharedClosedWhenIdleAndReplacedWhenDead) {
    auto* faults = SftpFaultServer::shared();
    if (!faults) GTEST_SKIP() << SshdServer::skip_reason();
    // The fault server is shared between tests, so rules left by an earlier one are removed before
    // logins are counted.
    faults->clear();
    SftpTestApp app;
    const auto host = faults->login_host();
    ASSERT_TRUE(app.state.store->save_host(host));
    const auto host_id = host.id.to_string();
    const auto mark = faults->server().log_mark();

    // Commands in a row and at once share one login.
    for (int i = 0; i < 3; ++i) expect_usable(app.state, host_id);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { expect_usable(app.state, host_id); });
    for (auto& t : threads) t.join();
    // Three lookups in a row and six at once, nine in all, add a single login. The six threads are
    // joined first so that a login by any of them is in the log.
    EXPECT_EQ(logins_since(faults->server(), mark), 1);

    // A client that dies (the subsystem ends under it) reports it, and the next
    // command gets a new one.
    {
        auto h = sftp::get_or_create_sftp_session(sftp_sources(app.state), host_id);
        ASSERT_TRUE(h);
        // The rule is set once the session is open, so the hangup strikes a working client in the
        // middle of a request.
        faults->set_rules(R"([{"op": "STAT", "path": "/hangup", "action": "hangup"}])");
        auto r = h->session().stat("/hangup");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Connection lost");
        EXPECT_EQ(r.error().status, Status::ConnectionLost);
    }
    faults->clear();
    expect_usable(app.state, host_id);

    // A connection that died while unused is replaced by the next command.
    drop_server_connections(faults->server());
    // Gives the client time to notice the loss, so that the next command finds a connection
    // already dead instead of losing it midway.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto relogin = faults->server().log_mark();
    expect_usable(app.state, host_id);
    EXPECT_EQ(logins_since(faults->server(), relogin), 1);

    // Unused for the idle limit: closed; the next command connects again.
    sftp::set_dedicated_idle_limit(std::chrono::milliseconds(300));
    // Polls for up to 5 seconds (50 times 100 ms) instead of sleeping once, as the connection
    // closes some time after the 300 ms limit has passed.
    for (int i = 0; i < 50 && sftp::dedicated_connection_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sftp::dedicated_connection_count(), 0u);
    // The limit is not tied to this application object, so it is put back before later tests
    // depend on it.
    sftp::set_dedicated_idle_limit(sftp::kDedicatedIdleLimit);
    const auto before = faults->server().log_mark();
    expect_usable(app.state, host_id);
    EXPECT_EQ(logins_since(faults->server(), before), 1);
}

TEST(SftpFaults, RefusalsMissingAttributesAndLateAnswers) {
    auto* faults = SftpFaultServer::shared();
    if (!faults) GTEST_SKIP() << SshdServer::skip_reason();
    SftpTestApp app;
    const auto host = faults->login_host();
    ASSERT_TRUE(app.state.store->save_host(host));
    const auto host_id = host.id.to_string();
    TempDir remote;
    const std::string dir = remote.path().string();
    spit(remote.path() / "file", "12345");
    // The test program created these files, but the server works on them as the login user, who
    // therefore has to own them.
    faults->give_to_login_user(remote.path());
    // A rule without a path applies to its operation as a whole. One with a path also matches
    // longer paths that end in it: "/file" here hits the file inside the temporary folder.
    faults->set_rules(R"([
        {"op": "MKDIR", "action": "refuse", "status": 3, "message": "Permission denied"},
        {"op": "RENAME", "action": "refuse", "status": 4, "message": "not today"},
        {"op": "STAT", "path": "/file", "action": "drop_attrs", "fields": ["size"]},
        {"op": "LSTAT", "path": "/slow", "action": "delay", "seconds": 12}
    ])");
    auto h = sftp::get_or_create_sftp_session(sftp_sources(app.state), host_id);
    ASSERT_TRUE(h) << h.error().text();
    auto& s = h->session();
    auto mk = s.mkdir(dir + "/d");
    ASSERT_FALSE(mk);
    EXPECT_EQ(mk.error().text, "Permission denied");
    auto rn = s.rename(dir + "/file", dir + "/other");
    ASSERT_FALSE(rn);
    EXPECT_EQ(rn.error().text, "Operation failed: not today");
    auto st = s.stat(dir + "/file");
    ASSERT_TRUE(st);
    // A size the server left out must stay absent and not turn into 0, which would look like an
    // empty file. The permissions were sent, so the type is still known.
    EXPECT_FALSE(st->size);
    EXPECT_TRUE(st->is_regular());

    // An answer that comes too late fails that request after 10 s; the others go on
    // meanwhile. A server that leaves a request unanswered that long has fallen
    // silent: its connection ends as lost, and the next command connects again.
    auto started = clock::now();
    // The delay of 12 s is longer than the client's limit of 10 s, so the timeout and not the late
    // answer ends this call. The thread uses s by reference, so h must stay alive until the result
    // is fetched.
    auto slow = std::async(std::launch::async, [&] { return s.lstat(dir + "/slow"); });
    // Lets the slow request go out first; otherwise the next call could finish before there was
    // anything to be held up by.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(s.lstat(dir + "/file"));  // not held up behind the slow one
    auto late = slow.get();
    auto waited = clock::now() - started;
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().status, Status::TimedOut);
    EXPECT_EQ(late.error().text, "Request timed out");
    // Slightly under 10 s, to leave room for timer inaccuracy.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::milliseconds(14000));  // a loaded machine
    EXPECT_FALSE(h->client().connection->is_alive());  // at once; its session ends with it
    // The old handle is still held here, so the lookup has to pass over its dead client and make a
    // new connection.
    auto next = sftp::get_or_create_sftp_session(sftp_sources(app.state), host_id);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_TRUE(next->session().stat(dir + "/file"));
    faults->clear();
}

TEST(SftpFaults, HangingStartOnATerminalDoesNotHoldUpTyping) {
    auto* faults = SftpFaultServer::shared();
    if (!faults) GTEST_SKIP() << SshdServer::skip_reason();
    SftpTestApp app;
    const auto host = faults->login_host();
    ASSERT_TRUE(app.state.store->save_host(host));
    // The terminal is connected before the delay rule is set; the rule is meant for the SFTP start
    // alone.
    const auto term = connect_terminal(app, host.id.to_string(), "sess_typing001");
    faults->set_rules(R"([{"op": "INIT", "action": "delay", "seconds": 12}])");
    auto start = std::async(std::launch::async, [&] { return lookup_error(app.state, term); });
    // After half a second the start is waiting for its delayed answer, so the typing below really
    // competes with it on the same connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto t = clock::now();
    EXPECT_TRUE(app.call("send_ssh_data", {{"sessionId", term}, {"data", "true\n"}}).ok);
    EXPECT_LT(clock::now() - t, std::chrono::milliseconds(500));
    // Waits until the start gives up by itself: the server's 12 s delay outlasts the client's
    // wait.
    EXPECT_EQ(start.get(), "SFTP Piggyback failed: SFTP session init failed: Request timed out");
    faults->clear();
}

TEST(SftpFaults, StartThatGetsNoVersionTimesOut) {
    auto* faults = SftpFaultServer::shared();
    if (!faults) GTEST_SKIP() << SshdServer::skip_reason();
    faults->set_rules(R"([{"op": "INIT", "action": "delay", "seconds": 3}])", R"("hide_extensions": ["limits@openssh.com"])");
    SftpTestApp app;
    // Connects directly, past the lookup, because the start function called here takes its own
    // time limit.
    auto conn = connection::SshConnection::connect(faults->login_host(), connection::known_hosts_path(app.dir.path()));
    ASSERT_TRUE(conn) << conn.error().text();
    auto ch = (*conn)->open_subsystem("sftp");
    ASSERT_TRUE(ch);
    // The version comes after 3 s but the limit is 1 s, so this start fails. The second start
    // below meets the same delay with a limit of 5 s and gets through.
    auto s = sftp::SftpSession::start(*ch, std::chrono::milliseconds(1000));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "Request timed out");
    // Without the limits extension the small defaults apply.
    auto ch2 = (*conn)->open_subsystem("sftp");
    ASSERT_TRUE(ch2);
    auto s2 = sftp::SftpSession::start(*ch2, std::chrono::milliseconds(5000));
    ASSERT_TRUE(s2) << s2.error().text;
    EXPECT_EQ((*s2)->max_read_size(), 32768u);
    faults->clear();
}

}  // namespace
}  // namespace pal::testing
