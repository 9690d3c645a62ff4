// bench_transfer: upload and download of one large file through palisandrix-driver
// (sftp_upload_path, sftp_download) beside OpenSSH's sftp put and get of the same file,
// on loopback, through the tests' relay holding each direction for --delay-ms, and
// (--slow-kbps) through the relay carrying that many KB/s each way; and sftp_write_binary.
// Prints throughput, the ratio ours / OpenSSH, the driver's peak memory, and the CPU
// time (user + system) of the client side of each: the driver, or OpenSSH's sftp with
// its ssh. The load average is printed with the figures (the machine may be shared).
// Every timed upload starts after a sync, so no earlier run's dirty pages are still
// being written back while it runs; the uploads of one round (ours, the base driver's,
// put, put -f) alternate, so a change in the machine's load hits all of them.
//   bench_transfer [--mib N] [--delay-mib N] [--delay-ms N] [--binary-mib N] [--runs N]
//                  [--base-driver PATH] [--upload-only 1] [--slow-kbps N] [--slow-mib N]
// --base-driver times another build's driver beside ours (before and after a change).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "config/store.hpp"
#include "sftp_transfer/driver_process.hpp"
#include "ssh/ssh_test_env.hpp"
#include "support/link_relay.hpp"
#include "util/encoding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pal;
namespace pt = pal::testing;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

// Incompressible bytes, quickly: xorshift in 1 MiB blocks.
void make_file(const fs::path& p, std::uint64_t mib) {
    std::ofstream f(p, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t x = 88172645463325252ull;
    for (std::uint64_t i = 0; i < mib; ++i) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
}

bool same_file(const fs::path& a, const fs::path& b) {
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
}

struct Figures {
    double seconds = 0;
    double cpu_seconds = 0;  // client side, user + system
    long peak_kib = 0;
    bool ok = false;
    double median_seconds = 0;  // of the runs (best_of)
};

double children_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// User + system time of a running process, all its threads.
double process_cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text{std::istreambuf_iterator<char>(f), {}};
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {  // fields 14 and 15 (from 1)
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// OpenSSH's sftp client with one batch command.
Figures openssh_sftp(const pt::SshdServer& sshd, std::uint16_t port, const std::string& batch_line) {
    static int n = 0;
    fs::path batch = sshd.dir() / ("batch" + std::to_string(++n));
    std::ofstream(batch) << batch_line << "\n";
    std::string cmd = "sftp -q -b '" + batch.string() + "' -i '" + sshd.user_key().string() + "' -P " +
                      std::to_string(port) +
                      " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR " +
                      sshd.user() + "@127.0.0.1 >/dev/null";
    const double cpu_before = children_cpu_seconds();
    auto t = clock_type::now();
    Figures f;
    f.ok = std::system(cmd.c_str()) == 0;
    f.seconds = seconds_since(t);
    f.cpu_seconds = children_cpu_seconds() - cpu_before;  // sftp and its ssh (and the shell)
    return f;
}

Figures driver_call(const fs::path& driver, const fs::path& data, const std::vector<std::string>& extra,
                    const std::string& cmd, const Json& args) {
    pt::DriverProcess d(driver, data, extra);
    std::string line = d.request_line(cmd, args);
    auto t = clock_type::now();
    auto answer = d.wait_answer(d.send_line(line));
    Figures f;
    f.seconds = seconds_since(t);
    f.peak_kib = d.peak_rss_kib();
    f.cpu_seconds = process_cpu_seconds(d.pid());
    f.ok = answer.contains("ok");
    if (!f.ok) std::fprintf(stderr, "%s: %s\n", cmd.c_str(), answer.dump().c_str());
    d.finish();
    return f;
}

// The best of several runs: the machine is shared, the best run is the least
// disturbed. The median wall time is kept beside it.
struct Best {
    Figures best;
    std::vector<double> walls;
    void add(const Figures& f) {
        if (!f.ok) {
            best.ok = false;
            walls.push_back(1e9);
            return;
        }
        const bool first = walls.empty();
        walls.push_back(f.seconds);
        if (first || f.seconds < best.seconds) best.seconds = f.seconds;
        if (first || f.cpu_seconds < best.cpu_seconds) best.cpu_seconds = f.cpu_seconds;
        best.peak_kib = std::max(best.peak_kib, f.peak_kib);
        if (first) best.ok = true;
    }
    Figures result() const {
        Figures f = best;
        auto w = walls;
        std::sort(w.begin(), w.end());
        if (!w.empty()) f.median_seconds = w[w.size() / 2];
        return f;
    }
};

template <class F>
Figures best_of(int runs, F&& run) {
    Best b;
    for (int i = 0; i < runs; ++i) {
        auto f = run();
        b.add(f);
        if (!f.ok) break;
    }
    return b.result();
}

void print_pair(const char* what, std::uint64_t mib, const Figures& ours, const Figures& openssh) {
    double our_rate = mib / ours.seconds, their_rate = mib / openssh.seconds;
    std::printf("%-28s ours %8.1f MiB/s (%6.2f s, median %6.2f s, cpu %5.2f s, peak %3ld MiB)   OpenSSH sftp %8.1f "
                "MiB/s (%6.2f s, median %6.2f s, cpu %5.2f s)   ratio %.2f (medians %.2f)%s   load %s\n",
                what, our_rate, ours.seconds, ours.median_seconds, ours.cpu_seconds, ours.peak_kib / 1024, their_rate,
                openssh.seconds, openssh.median_seconds, openssh.cpu_seconds, our_rate / their_rate,
                openssh.median_seconds / ours.median_seconds, ours.ok && openssh.ok ? "" : "   (A RUN FAILED)",
                load_average().c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t mib = 1024, delay_mib = 256, binary_mib = 64;
    std::uint64_t slow_kbps = 0, slow_mib = 8;
    int delay_ms = 25, runs = 2;
    bool upload_only = false;
    fs::path base_driver;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--mib") mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--delay-mib") delay_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--delay-ms") delay_ms = std::atoi(argv[i + 1]);
        else if (a == "--binary-mib") binary_mib = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--runs") runs = std::atoi(argv[i + 1]);
        else if (a == "--base-driver") base_driver = argv[i + 1];
        else if (a == "--upload-only") upload_only = std::atoi(argv[i + 1]) != 0;
        else if (a == "--slow-kbps") slow_kbps = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--slow-mib") slow_mib = std::strtoull(argv[i + 1], nullptr, 10);
    }
    auto* sshd = pt::SshdServer::shared();
    if (!sshd) {
        std::fprintf(stderr, "no sshd: %s\n", pt::SshdServer::skip_reason().c_str());
        return 1;
    }
    const fs::path driver = PAL_DRIVER_PATH;
    pt::TempDir work, data;
    pt::LinkRelay proxy(sshd->port(), 0, std::chrono::milliseconds(delay_ms));
    pt::LinkRelay relay(sshd->port(), slow_kbps * 1000);
    auto direct = pt::key_host(*sshd);
    auto delayed = pt::key_host(*sshd);
    delayed.port = proxy.port();
    auto slow = pt::key_host(*sshd);
    slow.port = relay.port();
    {
        auto store = config::ConfigStore::load(data.path());
        if (!store->save_host(direct) || !store->save_host(delayed) || !store->save_host(slow)) return 1;
    }
    const fs::path remote = work.path() / "remote", local = work.path() / "local";
    fs::create_directories(remote);
    fs::create_directories(local);

    auto pair = [&](const char* label, const config::HostConfig& host, std::uint16_t port, std::uint64_t size) {
        fs::path src = local / "src.bin";
        make_file(src, size);
        auto our_upload = [&](const fs::path& which) {
            fs::remove(remote / "ours.bin");
            ::sync();
            return driver_call(which, data.path(), {}, "sftp_upload_path",
                               {{"hostId", host.id.to_string()}, {"localPath", src.string()}, {"path", (remote / "ours.bin").string()}});
        };
        auto their_upload = [&](const char* put) {
            fs::remove(remote / "theirs.bin");
            ::sync();
            return openssh_sftp(*sshd, port,
                                std::string(put) + " '" + src.string() + "' '" + (remote / "theirs.bin").string() + "'");
        };
        // Ours asks the server to fsync before the swap; "put -f" does the same.
        Best up_b, base_b, their_b, their_fsync_b;
        for (int i = 0; i < runs; ++i) {
            if (!base_driver.empty()) base_b.add(our_upload(base_driver));
            up_b.add(our_upload(driver));  // last of ours: its file is checked below
            their_b.add(their_upload("put"));
            their_fsync_b.add(their_upload("put -f"));
        }
        auto up = up_b.result(), their_up = their_b.result(), their_up_fsync = their_fsync_b.result();
        bool up_same = same_file(src, remote / "ours.bin");
        fs::remove(remote / "theirs.bin");
        if (!base_driver.empty()) {
            auto base = base_b.result();
            print_pair((std::string(label) + " base upload").c_str(), size, base, their_up);
        }
        print_pair((std::string(label) + " upload").c_str(), size, up, their_up);
        print_pair((std::string(label) + " upload vs put -f").c_str(), size, up, their_up_fsync);
        if (upload_only) {
            if (!up_same) std::printf("   CONTENT MISMATCH (upload)\n");
            fs::remove(remote / "ours.bin");
            fs::remove(src);
            return;
        }

        auto down = best_of(runs, [&] {
            fs::remove(local / "ours.bin");
            return driver_call(driver, data.path(), {"--save-path", (local / "ours.bin").string()}, "sftp_download",
                               {{"hostId", host.id.to_string()}, {"path", (remote / "ours.bin").string()}});
        });
        bool down_same = same_file(src, local / "ours.bin");
        fs::remove(local / "ours.bin");
        auto their_down = best_of(runs, [&] {
            fs::remove(local / "theirs.bin");
            return openssh_sftp(*sshd, port, "get '" + (remote / "ours.bin").string() + "' '" + (local / "theirs.bin").string() + "'");
        });
        fs::remove(local / "theirs.bin");
        print_pair((std::string(label) + " download").c_str(), size, down, their_down);
        if (!up_same || !down_same) std::printf("   CONTENT MISMATCH (upload %d, download %d)\n", up_same, down_same);
        fs::remove(remote / "ours.bin");
        fs::remove(src);
    };

    std::printf("file %llu MiB on loopback, %llu MiB through the %d ms delay proxy; best of %d runs\n",
                static_cast<unsigned long long>(mib), static_cast<unsigned long long>(delay_mib), delay_ms, runs);
    if (slow_kbps > 0) {
        std::printf("%llu MiB through a link of %llu KB/s each way\n", static_cast<unsigned long long>(slow_mib),
                    static_cast<unsigned long long>(slow_kbps));
        pair("slow link", slow, relay.port(), slow_mib);
    }
    if (mib > 0) pair("loopback", direct, sshd->port(), mib);  // 0 leaves a part out
    if (upload_only) return 0;
    if (delay_mib > 0) pair("delayed", delayed, proxy.port(), delay_mib);
    if (binary_mib == 0) return 0;

    {
        fs::path src = local / "bin.bin";
        make_file(src, binary_mib);
        std::ifstream f(src, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(f), {}};
        std::string b64 = base64_encode(bytes);
        bytes.clear();
        bytes.shrink_to_fit();
        auto w = driver_call(driver, data.path(), {}, "sftp_write_binary",
                             {{"hostId", direct.id.to_string()}, {"path", (remote / "bin.bin").string()}, {"base64Data", b64}});
        bool same = same_file(src, remote / "bin.bin");
        std::printf("%-28s %6.2f s (%.1f MiB/s), peak %ld MiB (base64 text %zu MiB)%s\n", "sftp_write_binary", w.seconds,
                    binary_mib / w.seconds, w.peak_kib / 1024, b64.size() >> 20, same && w.ok ? "" : "   (FAILED)");
    }
    // What the server negotiated for each client (its DEBUG1 log names the ciphers).
    auto log = sshd->log_text();
    std::size_t at = 0;
    std::vector<std::string> ciphers;
    while ((at = log.find("client->server cipher: ", at)) != std::string::npos) {
        at += 23;
        auto name = log.substr(at, log.find(' ', at) - at);
        if (std::find(ciphers.begin(), ciphers.end(), name) == ciphers.end()) ciphers.push_back(name);
    }
    std::printf("ciphers seen by the server:");
    for (const auto& c : ciphers) std::printf(" %s", c.c_str());
    std::printf("\n");
    return 0;
}
