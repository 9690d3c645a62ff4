// bench_sftp: side by side with OpenSSH's sftp client on one local server:
//  1. listing a remote folder of 10,000 entries: our time and SFTP request count
//     against `sftp -b` doing `ls -l` of the same folder;
//  2. twenty listings of a saved host in a row: our total against twenty `ls` in one
//     `sftp -b` session and against twenty separate `sftp` logins.
// The server runs OpenSSH's sftp-server with request logging, so both clients'
// requests are counted the same way, from the server's side.
//   bench_sftp [--entries N] [--rounds N]
#include <signal.h>
#include <sys/wait.h>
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
#include "app/host.hpp"
#include "commands/registry.hpp"
#include "config/store.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_dir.hpp"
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

// A second sshd beside the fixture's (same keys and accounts) whose sftp subsystem is
// OpenSSH's sftp-server logging every request it handles to one file.
class CountingServer {
public:
    explicit CountingServer(const testing::SshdServer& base) : base_(base) {}
    ~CountingServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool start() {
        port_ = testing::free_local_port();
        log_ = base_.dir() / "sftp-requests.log";
        std::ifstream in(base_.dir() / "sshd_config");
        std::ofstream out(base_.dir() / "sshd_config_counting");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Port ", 0) == 0) line = "Port " + std::to_string(port_);
            else if (line.rfind("PidFile ", 0) == 0) line = "PidFile " + (base_.dir() / "sshd_counting.pid").string();
            else if (line.rfind("Subsystem ", 0) == 0)
                line = "Subsystem sftp /usr/lib/openssh/sftp-server -e -l DEBUG3 2>>" + log_.string();
            out << line << "\n";
        }
        out.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string cfg = (base_.dir() / "sshd_config_counting").string();
            std::string errlog = (base_.dir() / "sshd_counting.log").string();
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", cfg.c_str(), "-E", errlog.c_str(), (char*)nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            if (testing::port_accepts(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::uint16_t port() const { return port_; }

    // Requests the server has handled so far (its "request N: <type>" lines).
    std::size_t requests() const {
        std::ifstream f(log_);
        std::string line;
        std::size_t n = 0;
        static const std::regex re(R"(request [0-9]+: (\S+))");
        std::smatch m;
        while (std::getline(f, line))
            if (std::regex_search(line, m, re) && m[1] != "sent") ++n;
        return n;
    }

private:
    const testing::SshdServer& base_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
    fs::path log_;
};

struct BenchApp {
    testing::TempDir dir;
    NullHost host;
    WorkerPool pool;
    AppState state;
    Dispatcher dispatcher{state};
    config::HostConfig saved;

    BenchApp(const testing::SshdServer& sshd, std::uint16_t port) {
        state.store = config::ConfigStore::load(dir.path());
        state.host = &host;
        state.pool = &pool;
        state.data_dir = dir.path();
        register_sftp_session_commands(dispatcher);
        register_sftp_io_commands(dispatcher);
        saved.id = Uuid::random_v4();
        saved.name = "bench";
        saved.hostname = "127.0.0.1";
        saved.port = port;
        saved.username = sshd.user();
        saved.key_path = sshd.user_key().string();
        state.store->save_host(saved);
    }
    Reply list(const std::string& host_id, const std::string& path) {
        return dispatcher.call("sftp_list_files", {{"hostId", host_id}, {"path", path}});
    }
};

struct Sftp {
    const testing::SshdServer& sshd;
    std::uint16_t port;
    // Runs OpenSSH's sftp with `commands` as its batch; the wall time in ms.
    double run(const std::string& commands) const {
        fs::path batch = sshd.dir() / "batch.txt";
        std::ofstream(batch) << commands;
        std::string cmd = "sftp -q -b '" + batch.string() + "' -i '" + sshd.user_key().string() +
                          "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -P " +
                          std::to_string(port) + " " + sshd.user() + "@127.0.0.1 >/dev/null 2>&1";
        auto t = clock_type::now();
        int rc = std::system(cmd.c_str());
        double ms = ms_since(t);
        if (rc != 0) std::cerr << "sftp failed (" << rc << "): " << commands << "\n";
        return ms;
    }
};

void bench_large_listing(const testing::SshdServer& sshd, CountingServer& server, std::size_t entries) {
    fs::path folder = sshd.dir() / "big";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < entries; ++i) std::ofstream(folder / ("entry-" + std::to_string(i) + ".txt")) << i;
    constexpr int kRuns = 5;
    Sftp sftp{sshd, server.port()};

    // Ours on a registered session (the listing alone), and on the saved host id.
    BenchApp app(sshd, server.port());
    auto key = app.dispatcher.call("sftp_open_session", {{"hostId", app.saved.id.to_string()}});
    if (!key.ok) {
        std::cerr << "sftp_open_session failed: " << key.body << "\n";
        return;
    }
    std::string session = Json::parse(key.body).get<std::string>();
    std::vector<double> ours;
    std::size_t our_requests = 0;
    std::size_t answer_bytes = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto before = server.requests();
        auto t = clock_type::now();
        auto r = app.list(session, folder.string());
        ours.push_back(ms_since(t));
        our_requests = server.requests() - before;
        answer_bytes = r.body.size();
        if (!r.ok) std::cerr << "sftp_list_files failed: " << r.body << "\n";
    }
    app.dispatcher.call("sftp_close_session", {{"sessionId", session}});
    std::vector<double> ours_saved;
    for (int i = 0; i < kRuns; ++i) {
        auto t = clock_type::now();
        auto r = app.list(app.saved.id.to_string(), folder.string());
        ours_saved.push_back(ms_since(t));
        if (!r.ok) std::cerr << "sftp_list_files failed: " << r.body << "\n";
    }

    std::vector<double> theirs, login;
    std::size_t their_requests = 0;
    for (int i = 0; i < kRuns; ++i) {
        auto before = server.requests();
        theirs.push_back(sftp.run("ls -l " + folder.string() + "\n"));
        their_requests = server.requests() - before;
        login.push_back(sftp.run("pwd\n"));
    }
    std::fprintf(g_out, "listing of %zu entries (median of %d):\n", entries, kRuns);
    std::fprintf(g_out, "  ours, registered session:        %8.1f ms  %5zu requests  (answer %zu bytes of JSON)\n",
                 median(ours), our_requests, answer_bytes);
    std::fprintf(g_out, "  ours, saved host id:             %8.1f ms  (first call %.1f ms, with the login)\n",
                 median(ours_saved), ours_saved.front());
    std::fprintf(g_out, "  sftp -b 'ls -l', whole run:      %8.1f ms  %5zu requests\n", median(theirs), their_requests);
    std::fprintf(g_out, "  sftp -b 'pwd' (login alone):     %8.1f ms; so ls -l itself ~%.1f ms\n", median(login),
                 median(theirs) - median(login));
}

void bench_repeated_listings(const testing::SshdServer& sshd, CountingServer& server, int rounds) {
    fs::path folder = sshd.dir() / "small";
    fs::create_directories(folder);
    for (int i = 0; i < 20; ++i) std::ofstream(folder / ("f" + std::to_string(i))) << i;
    Sftp sftp{sshd, server.port()};

    BenchApp app(sshd, server.port());
    auto t = clock_type::now();
    for (int i = 0; i < rounds; ++i) {
        auto r = app.list(app.saved.id.to_string(), folder.string());
        if (!r.ok) std::cerr << "sftp_list_files failed: " << r.body << "\n";
    }
    double ours = ms_since(t);

    std::string batch;
    for (int i = 0; i < rounds; ++i) batch += "ls " + folder.string() + "\n";
    double one_session = sftp.run(batch);
    t = clock_type::now();
    for (int i = 0; i < rounds; ++i) sftp.run("ls " + folder.string() + "\n");
    double separate = ms_since(t);

    std::fprintf(g_out, "%d listings of a saved host in a row:\n", rounds);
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
    auto sshd = testing::SshdServer::start();
    if (!sshd) {
        std::cerr << "cannot start sshd: " << testing::SshdServer::skip_reason() << "\n";
        return 1;
    }
    CountingServer server(*sshd);
    if (!server.start()) {
        std::cerr << "cannot start the counting sshd\n";
        return 1;
    }
    g_out = fdopen(dup(1), "w");
    std::setvbuf(g_out, nullptr, _IOLBF, 0);
    std::freopen("/dev/null", "w", stdout);
    bench_large_listing(*sshd, server, entries);
    bench_repeated_listings(*sshd, server, rounds);
    return 0;
}
