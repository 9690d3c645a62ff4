// bench_sftp: side by side with OpenSSH's sftp client on one local server:
//  1. listing a remote folder of 10,000 entries: our time and SFTP request count
//     against `sftp -b` doing `ls -l` of the same folder;
//  2. twenty listings of a saved host in a row: our total against twenty `ls` in one
//     `sftp -b` session and against twenty separate `sftp` logins.
// Times come from a server running internal-sftp; request counts from a second one
// whose sftp subsystem is OpenSSH's sftp-server with request logging, so both
// clients' requests are counted the same way, from the server's side (that server
// starts its subsystem through the login shell, which would distort the times).
//   bench_sftp [--entries N] [--rounds N]
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "host_port/host.hpp"
#include "commands/registry.hpp"
#include "config/store.hpp"
#include "support/sshd_fixture.hpp"
#include "support/files.hpp"
#include "util/log.hpp"
#include "util/worker_pool.hpp"

namespace {

using namespace pal;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

FILE* g_out = stdout;  // the figures; standard output itself carries the connect progress lines

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

class NullHost : public Host {
public:
    VoidResult emit_json(std::string_view, std::string, std::function<void()> done) override {
        if (done) done();
        return {};
    }
    void run_on_ui(std::function<void()> fn) override { fn(); }
    std::optional<fs::path> save_dialog(const std::string&) override { return std::nullopt; }
    VoidResult copy_file_to_clipboard(const fs::path&) override { return {}; }
    void exit(int) override {}
    void focus_main() override {}
};

// Counts the requests OpenSSH's sftp-server handles: the server runs it as its sftp
// subsystem with request logging into one file ("request N: <type>" lines).
class RequestLog {
public:
    explicit RequestLog(fs::path file) : file_(std::move(file)) {}
    std::string subsystem() const {
        return "/usr/lib/openssh/sftp-server -e -l DEBUG3 2>>'" + file_.string() + "'";
    }
    std::size_t requests() const {
        std::ifstream f(file_);
        std::string line;
        std::size_t n = 0;
        static const std::regex re(R"(request [0-9]+: (\S+))");
        std::smatch m;
        while (std::getline(f, line))
            if (std::regex_search(line, m, re) && m[1] != "sent") ++n;
        return n;
    }

private:
    fs::path file_;
};

struct BenchApp {
    testing::TempDir dir;
    NullHost host;
    WorkerPool pool;
    AppState state;
    Dispatcher dispatcher{state};
    config::HostConfig saved;

    explicit BenchApp(const testing::SshdServer& sshd, std::string user = {}) {
        state.store = config::ConfigStore::load(dir.path());
        state.host = &host;
        state.pool = &pool;
        state.data_dir = dir.path();
        register_sftp_session_commands(dispatcher);
        register_sftp_io_commands(dispatcher);
        saved.id = Uuid::random_v4();
        saved.name = "bench";
        saved.hostname = "127.0.0.1";
        saved.port = sshd.port();
        saved.username = user.empty() ? sshd.user() : user;
        saved.key_path = sshd.user_key().string();
        state.store->save_host(saved);
    }
    Reply list(const std::string& host_id, const std::string& path) {
        auto r = dispatcher.call("sftp_list_files", {{"hostId", host_id}, {"path", path}});
        if (!r.ok) std::cerr << "sftp_list_files failed: " << r.body << "\n";
        return r;
    }
    // A registered session's key, so a listing can be timed without the login.
    std::string open_session() {
        auto key = dispatcher.call("sftp_open_session", {{"hostId", saved.id.to_string()}});
        if (!key.ok) std::cerr << "sftp_open_session failed: " << key.body << "\n";
        return key.ok ? Json::parse(key.body).get<std::string>() : std::string();
    }
};

// OpenSSH's sftp with a batch of commands; the wall time in ms.
double run_sftp(const testing::SshdServer& sshd, const std::string& commands, std::string user = {}) {
    if (user.empty()) user = sshd.user();
    fs::path batch = sshd.dir() / "batch.txt";
    std::ofstream(batch) << commands;
    std::string cmd = "sftp -q -b '" + batch.string() + "' -i '" + sshd.user_key().string() +
                      "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -P " +
                      std::to_string(sshd.port()) + " " + user + "@127.0.0.1 >/dev/null 2>&1";
    auto t = clock_type::now();
    int rc = std::system(cmd.c_str());
    double ms = ms_since(t);
    if (rc != 0) std::cerr << "sftp failed (" << rc << "): " << commands << "\n";
    return ms;
}

std::string counting_user() {
    if (::geteuid() == 0 && ::getpwnam(testing::kPasswordUser)) return testing::kPasswordUser;
    return {};
}

fs::path make_folder(const fs::path& where, std::size_t entries) {
    fs::create_directories(where);
    for (std::size_t i = 0; i < entries; ++i) std::ofstream(where / ("entry-" + std::to_string(i) + ".txt")) << i;
    return where;
}

void bench_large_listing(const testing::SshdServer& timing, const testing::SshdServer& counting,
                         const RequestLog& log, std::size_t entries) {
    constexpr int kRuns = 5;
    fs::path folder = make_folder(timing.dir() / "big", entries);

    BenchApp app(timing);
    std::string session = app.open_session();
    if (session.empty()) return;
    std::vector<double> ours;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto t = clock_type::now();
        answer_bytes = app.list(session, folder.string()).body.size();
        ours.push_back(ms_since(t));
    }
    app.dispatcher.call("sftp_close_session", {{"sessionId", session}});
    std::vector<double> ours_saved;
    for (int i = 0; i < kRuns; ++i) {
        auto t = clock_type::now();
        app.list(app.saved.id.to_string(), folder.string());
        ours_saved.push_back(ms_since(t));
    }

    std::vector<double> theirs;
    for (int i = 0; i < kRuns; ++i) theirs.push_back(run_sftp(timing, "ls -l " + folder.string() + "\n"));
    // The listing alone: one session listing kRuns times, less one that only logs in.
    std::string many;
    for (int i = 0; i < kRuns; ++i) many += "ls -l " + folder.string() + "\n";
    double login = run_sftp(timing, "pwd\n");
    double their_each = (run_sftp(timing, many) - login) / kRuns;

    // Request counts of one listing each, on the logging server, as the test account
    // when there is one: root's login shell may take long to start the subsystem.
    std::string user = counting_user();
    if (!user.empty()) {  // the server reads the shared authorized_keys file as that account
        ::chmod(counting.dir().c_str(), 0711);
        ::chmod((counting.dir() / "authorized_keys").c_str(), 0644);
    }
    testing::TempDir shared;
    ::chmod(shared.path().c_str(), 0755);
    fs::path counted_folder = make_folder(shared.path() / "big", entries);
    BenchApp counted(counting, user);
    std::string key = counted.open_session();
    auto before = log.requests();
    if (!key.empty()) counted.list(key, counted_folder.string());
    std::size_t our_requests = log.requests() - before;
    before = log.requests();
    run_sftp(counting, "ls -l " + counted_folder.string() + "\n", user);
    std::size_t their_requests = log.requests() - before;

    std::fprintf(g_out, "listing of %zu entries (median of %d):\n", entries, kRuns);
    std::fprintf(g_out, "  ours, registered session:        %8.1f ms  %5zu requests  (answer %zu bytes of JSON)\n",
                 median(ours), our_requests, answer_bytes);
    std::fprintf(g_out, "  ours, saved host id:             %8.1f ms  (first call %.1f ms, with the login)\n",
                 median(ours_saved), ours_saved.front());
    std::fprintf(g_out, "  sftp -b 'ls -l', whole run:      %8.1f ms  %5zu requests (with its login)\n", median(theirs),
                 their_requests);
    std::fprintf(g_out, "  sftp 'ls -l' within a session:   %8.1f ms  (login alone %.1f ms)\n", their_each, login);
}

void bench_repeated_listings(const testing::SshdServer& sshd, int rounds) {
    fs::path folder = make_folder(sshd.dir() / "small", 20);

    BenchApp app(sshd);
    auto t = clock_type::now();
    for (int i = 0; i < rounds; ++i) app.list(app.saved.id.to_string(), folder.string());
    double ours = ms_since(t);

    std::string batch;
    for (int i = 0; i < rounds; ++i) batch += "ls " + folder.string() + "\n";
    double one_session = run_sftp(sshd, batch);
    t = clock_type::now();
    for (int i = 0; i < rounds; ++i) run_sftp(sshd, "ls " + folder.string() + "\n");
    double separate = ms_since(t);

    std::fprintf(g_out, "%d listings of a saved host in a row (20 entries each):\n", rounds);
    std::fprintf(g_out, "  ours (sftp_list_files by host id): %8.1f ms total, %.1f ms each\n", ours, ours / rounds);
    std::fprintf(g_out, "  one sftp -b session, %d ls:        %8.1f ms total\n", rounds, one_session);
    std::fprintf(g_out, "  %d separate sftp logins:           %8.1f ms total, %.1f ms each\n", rounds, separate,
                 separate / rounds);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t entries = 10000;
    int rounds = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--entries") == 0) entries = std::strtoul(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    }
    log::set_filter("error");
    testing::TempDir logs;
    ::chmod(logs.path().c_str(), 0777);  // the subsystem may run as the test account
    RequestLog request_log(logs.path() / "sftp-requests.log");
    testing::SshdOptions logging;
    logging.sftp_subsystem = request_log.subsystem();
    auto timing = testing::SshdServer::start();
    auto counting = timing ? testing::SshdServer::start(logging) : nullptr;
    if (!timing || !counting) {
        std::cerr << "cannot start sshd: " << testing::SshdServer::skip_reason() << "\n";
        return 1;
    }
    g_out = fdopen(dup(1), "w");
    std::setvbuf(g_out, nullptr, _IOLBF, 0);
    std::freopen("/dev/null", "w", stdout);
    bench_large_listing(*timing, *counting, request_log, entries);
    bench_repeated_listings(*timing, rounds);
    return 0;
}
