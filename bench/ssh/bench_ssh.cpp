// bench_ssh: connect_ssh latency against OpenSSH's ssh client, and shell output
// throughput into a consumer that parses every "ssh-data" event (and one ten times
// slower), with the process's peak memory. Needs /usr/sbin/sshd and ssh.
//   bench_ssh [--mib N]   (output size, default 256)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <thread>

#include <unistd.h>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "host_port/host.hpp"
#include "commands/registry.hpp"
#include "config/store.hpp"
#include "connection/ssh_shell.hpp"
#include "support/sshd_fixture.hpp"
#include "support/files.hpp"
#include "util/log.hpp"
#include "util/worker_pool.hpp"

namespace {

using namespace pal;
using clock_type = std::chrono::steady_clock;

// Until main replaces it this is the ordinary stdout. main then points it at a stream on a
// duplicate of descriptor 1 before it reopens stdout on /dev/null, so results must be printed
// through this pointer to reach the caller.
FILE* g_out = stdout;  // the figures; standard output itself carries the connect progress lines

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Finds the line that begins with `field` and converts the text after it. atol skips the blanks
// and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 if no line matches or
// the file cannot be opened.
long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}
// A high-water mark for the whole process, which does not fall between benchmarks: the figure
// printed for the 10x consumer also covers the 1x run and the connect rounds before it.
long peak_rss_kib() { return status_kib("VmHWM:"); }
long rss_kib() { return status_kib("VmRSS:"); }

// The page: takes events on its own thread, parses each payload, counts the bytes,
// then reports delivery. `slowdown` makes it that many times slower than parsing.
class ParsingPage : public Host {
public:
    explicit ParsingPage(int slowdown) : slowdown_(slowdown), thread_([this] { loop(); }) {}
    // stop_ is set under the lock so that loop() cannot miss it between testing its condition and
    // going to sleep. loop() tests stop_ before it takes an item, so items still queued are
    // dropped without their callback.
    ~ParsingPage() override {
        {
            std::lock_guard g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Only queues the event, so the sender is not held up here. `done` travels with the payload
    // and runs after loop() has parsed it, which lets max_queue() show how far the sender got
    // ahead. Other events are acknowledged at once on the caller's thread and not counted.
    VoidResult emit_json(std::string_view event, std::string payload, std::function<void()> done) override {
        if (event != "ssh-data") {
            if (done) done();
            return {};
        }
        {
            std::lock_guard g(m_);
            queue_.push_back({std::move(payload), std::move(done)});
        }
        cv_.notify_all();
        return {};
    }
    void run_on_ui(std::function<void()> fn) override { fn(); }
    std::optional<std::filesystem::path> save_dialog(const std::string&) override { return std::nullopt; }
    VoidResult copy_file_to_clipboard(const std::filesystem::path&) override { return {}; }
    void exit(int) override {}
    void focus_main() override {}

    std::uint64_t bytes() const { return bytes_.load(); }
    std::size_t max_queue() const { return max_queue_.load(); }

private:
    struct Item {
        std::string payload;
        std::function<void()> done;
    };
    void loop() {
        for (;;) {
            Item item;
            {
                std::unique_lock g(m_);
                cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
                if (stop_) return;
                // Measured before the pop, so the item about to be taken is included and the
                // smallest value recorded is 1.
                max_queue_ = std::max(max_queue_.load(), queue_.size());
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            auto t = clock_type::now();
            auto j = Json::parse(item.payload);
            // `data` is an array with one number per output byte, so its element count is the byte
            // count.
            bytes_ += j["data"].size();
            // The sleep is scaled from the parse just timed: at slowdown 10, a 2 ms parse is
            // followed by 18 ms of sleep, 20 ms in all. `done` runs after it, so the sender sees
            // the full delay.
            if (slowdown_ > 1) std::this_thread::sleep_for((clock_type::now() - t) * (slowdown_ - 1));
            if (item.done) item.done();
        }
    }

    int slowdown_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool stop_ = false;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::size_t> max_queue_{0};
    // Declared last so that the mutex, the queue and the flags are initialised before loop()
    // starts using them.
    std::thread thread_;
};

// state holds pointers to page and pool, and dispatcher refers to state. Members are destroyed in
// reverse order, so pool must stay declared before state, and state before dispatcher.
struct BenchApp {
    testing::TempDir dir;
    ParsingPage& page;
    WorkerPool pool;
    AppState state;
    Dispatcher dispatcher{state};
    config::HostConfig host;

    BenchApp(int slowdown, const testing::SshdServer& sshd) : page(*new ParsingPage(slowdown)) {
        state.store = config::ConfigStore::load(dir.path());
        state.host = &page;
        state.pool = &pool;
        state.data_dir = dir.path();
        register_ssh_commands(dispatcher);
        host.id = Uuid::random_v4();
        host.name = "bench";
        host.hostname = "127.0.0.1";
        host.port = sshd.port();
        host.username = sshd.user();
        host.key_path = sshd.user_key().string();
        state.store->save_host(host);
    }
    Reply connect(const std::string& sid) {
        return dispatcher.call("connect_ssh", {{"sessionId", sid}, {"hostId", host.id.to_string()}});
    }
};

// The remote command is wrapped in single quotes for the local shell, so `remote` must not contain
// one. BatchMode makes ssh fail rather than prompt. The text must begin with "ssh", because
// bench_throughput cuts off those three characters to insert -tt.
std::string ssh_command(const testing::SshdServer& sshd, const std::string& remote) {
    return "ssh -q -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i " +
           sshd.user_key().string() + " -p " + std::to_string(sshd.port()) + " " + sshd.user() + "@127.0.0.1 '" +
           remote + "'";
}

// Sorts its own copy and needs at least one value. Nine values give index 4, the middle one; an
// even count gives the upper of the two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void bench_connect(const testing::SshdServer& sshd) {
    constexpr int kRuns = 9;
    std::vector<double> ours, openssh;
    for (int i = 0; i < kRuns; ++i) {
        BenchApp app(1, sshd);  // a fresh pool each time: a real connect, not a reuse
        auto t = clock_type::now();
        auto r = app.connect("sess_bench");
        // Taken before the error check and the disconnect, so neither counts towards the latency.
        ours.push_back(ms_since(t));
        if (!r.ok) std::cerr << "connect_ssh failed: " << r.body << "\n";
        app.dispatcher.call("disconnect_ssh", {{"sessionId", "sess_bench"}});
        t = clock_type::now();
        std::system((ssh_command(sshd, "true") + " >/dev/null 2>&1").c_str());
        openssh.push_back(ms_since(t));
    }
    std::fprintf(g_out, "connect: connect_ssh (login + pty + shell) median %.1f ms; ssh ... true median %.1f ms (%d runs)\n",
                median(ours), median(openssh), kRuns);
}

void bench_throughput(const testing::SshdServer& sshd, std::size_t mib, int slowdown) {
    // Created by the first call and reused by the next, so both consumers read the same bytes.
    auto file = sshd.dir() / "payload.bin";
    if (!std::filesystem::exists(file))
        std::system(("head -c " + std::to_string(mib) + "M /dev/urandom > '" + file.string() + "'").c_str());
    const std::uint64_t size = std::filesystem::file_size(file);

    BenchApp app(slowdown, sshd);
    auto r = app.connect("sess_tp");
    if (!r.ok) {
        std::cerr << "connect_ssh failed: " << r.body << "\n";
        return;
    }
    // Raw mode stops the terminal from turning each line feed in the random data into two bytes,
    // and -echo keeps the typed cat command out of the output. The byte count can then be compared
    // with the file size.
    std::string prep = "stty raw -echo\n";
    app.dispatcher.call("send_ssh_data", {{"sessionId", "sess_tp"}, {"data", prep}});
    std::this_thread::sleep_for(std::chrono::seconds(2));  // prompt and login messages
    auto before = app.page.bytes();
    auto t = clock_type::now();
    app.dispatcher.call("send_ssh_data", {{"sessionId", "sess_tp"}, {"data", "cat '" + file.string() + "'\n"}});
    // Resident memory at each quarter of the transfer: flat means bounded.
    std::string quarters;
    int next_quarter = 1;
    // Gives up after 600000 ms, ten minutes, so output that never arrives cannot hang the run.
    while (app.page.bytes() - before < size && ms_since(t) < 600000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Multiplies before dividing to keep the marks exact: for 256 MiB they are 67108864,
        // 134217728 and 201326592 bytes. Each pass records at most one mark.
        if (next_quarter < 4 && app.page.bytes() - before >= size * next_quarter / 4) {
            quarters += " " + std::to_string(rss_kib());
            ++next_quarter;
        }
    }
    double ours = ms_since(t);
    std::fprintf(g_out, "resident KiB at 1/4, 2/4, 3/4 of the output (consumer %dx):%s\n", slowdown, quarters.c_str());
    std::fprintf(g_out, "throughput (consumer %dx): %.1f MiB in %.0f ms = %.1f MiB/s; peak RSS %ld KiB; max events queued %zu\n",
                slowdown, size / 1048576.0, ours, size / 1048576.0 / (ours / 1000), peak_rss_kib(),
                app.page.max_queue());
    app.dispatcher.call("disconnect_ssh", {{"sessionId", "sess_tp"}});

    // OpenSSH's figures do not depend on our consumer's speed, so they are taken once.
    if (slowdown == 1) {
        t = clock_type::now();
        std::system((ssh_command(sshd, "cat " + file.string()) + " > /dev/null").c_str());
        double theirs = ms_since(t);
        std::fprintf(g_out, "throughput: ssh host cat file > /dev/null: %.0f ms = %.1f MiB/s\n", theirs,
                    size / 1048576.0 / (theirs / 1000));
        // The same through a pseudo-terminal, as a terminal session reads it.
        t = clock_type::now();
        // substr(3) drops the leading "ssh" so that "ssh -tt" can replace it. The doubled -t
        // forces a pseudo-terminal even when standard input is not a terminal.
        std::system(("ssh -tt" + ssh_command(sshd, "stty raw; cat " + file.string()).substr(3) + " > /dev/null").c_str());
        theirs = ms_since(t);
        std::fprintf(g_out, "throughput: ssh -tt host 'stty raw; cat file' > /dev/null: %.0f ms = %.1f MiB/s\n", theirs,
                    size / 1048576.0 / (theirs / 1000));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 256;
    // Stops one short of the end so that argv[i + 1] exists; a final --mib without a value is
    // ignored.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
    log::set_filter("error");
    auto sshd = testing::SshdServer::start();
    if (!sshd) {
        std::cerr << "cannot start sshd: " << testing::SshdServer::skip_reason() << "\n";
        return 1;
    }
    // The duplicate has to be made before freopen, which takes descriptor 1 away from the caller's
    // output. Line buffering shows each figure as soon as it is ready.
    g_out = fdopen(dup(1), "w");
    std::setvbuf(g_out, nullptr, _IOLBF, 0);
    std::freopen("/dev/null", "w", stdout);
    bench_connect(*sshd);
    bench_throughput(*sshd, mib, 1);
    bench_throughput(*sshd, mib, 10);
    return 0;
}
