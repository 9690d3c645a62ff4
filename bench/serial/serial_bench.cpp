// Serial session figures over a socat pty pair, through the real commands:
// idle CPU of a connected session, peer-to-poll latency, throughput both ways, and
// how long a 20 ms poll waits while a big upload is being written.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "commands/registry.hpp"
#include "serial/enumerator.hpp"
#include "serial/session_sender.hpp"
#include "support/recording_host.hpp"
#include "support/files.hpp"
#include "serial/socat_pair.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/worker_pool.hpp"

using namespace pal;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double cpu_seconds() {
    rusage r{};
    ::getrusage(RUSAGE_SELF, &r);
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Bench {
    testing::TempDir dir;
    WorkerPool pool;
    testing::RecordingHost host;
    AppState state;
    Dispatcher d{state};
    std::filesystem::path devices = dir.path() / "devices";
    testing::SocatPair pair{devices / "dev", dir.path() / "peer"};

    Bench() {
        std::filesystem::create_directory(devices);
        serial::set_extra_device_folder(devices);
        state.pool = &pool;
        state.host = &host;
        register_serial_commands(d);
        pair.start();
    }
    ~Bench() { serial::stop_all_sessions(state.serial_senders); }

    std::string poll_data(std::string* status = nullptr) {
        Reply r = d.call("poll_serial", {{"sessionId", "s"}});
        Json j = Json::parse(r.body);
        if (status) *status = j["status"];
        auto bytes = base64_decode(j["data"].get<std::string>());
        return std::string(bytes->begin(), bytes->end());
    }
};

void write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, std::min<std::size_t>(65536, data.size() - off));
        if (n > 0) off += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main() {
    log::set_filter("error");
    Bench b;
    Reply started = b.d.call("start_serial_session",
                             {{"profileId", "quick_connect"}, {"deviceInstanceId", "dev"}, {"sessionId", "s"}});
    std::string status;
    const auto t_connect = Clock::now();
    while (status != "Connected" && Clock::now() - t_connect < 5s) {
        b.poll_data(&status);
        std::this_thread::sleep_for(1ms);
    }
    if (!started.ok || status != "Connected") {
        std::fprintf(stderr, "session did not connect: %s %s\n", started.body.c_str(), status.c_str());
        return 1;
    }
    UniqueFd peer(b.pair.open_peer());

    // 1. Idle CPU: a connected session with nothing to do, polled by nobody.
    {
        std::this_thread::sleep_for(1s);  // let start-up work settle
        const double c0 = cpu_seconds();
        std::this_thread::sleep_for(5s);
        std::printf("idle CPU of one connected session: %.3f %% of one core\n", (cpu_seconds() - c0) / 5.0 * 100);
    }

    // 2. Latency from a byte written at the peer to its arrival in poll_serial
    //    (polling every 50 us; the page adds up to its 20 ms cycle).
    {
        std::vector<double> lat;
        for (int i = 0; i < 300; ++i) {
            const auto t0 = Clock::now();
            write_all(peer.get(), "x");
            while (b.poll_data().empty()) std::this_thread::sleep_for(50us);
            lat.push_back(ms(Clock::now() - t0));
            std::this_thread::sleep_for(2ms);
        }
        std::sort(lat.begin(), lat.end());
        std::printf("peer -> poll_serial latency: median %.3f ms, p99 %.3f ms, max %.3f ms\n", lat[lat.size() / 2],
                    lat[lat.size() * 99 / 100], lat.back());
    }

    const std::size_t kTotal = 10u << 20;
    std::string payload(kTotal, '\0');
    for (std::size_t i = 0; i < kTotal; ++i) payload[i] = static_cast<char>('a' + i % 23);

    // 3a. 10 MiB from the device to the page. A pty delivers far faster than any
    //     UART and than the page's 20 ms cycle can take out, so the peer writes in
    //     bursts of 256 KiB, each taken out by polls (every 1 ms) before the next:
    //     the figure is what the reader, forwarder and poll path carry.
    {
        const std::size_t kBurst = 256u << 10;
        std::size_t got = 0;
        bool overflow = false;
        const auto t0 = Clock::now();
        for (std::size_t off = 0; off < kTotal; off += kBurst) {
            std::thread writer([&] { write_all(peer.get(), payload.substr(off, kBurst)); });
            while (got < off + kBurst && Clock::now() - t0 < 60s) {
                auto data = b.poll_data();
                if (data.find("BUFFER OVERFLOW") != std::string::npos) overflow = true;
                got += data.size();
                if (data.empty()) std::this_thread::sleep_for(1ms);
            }
            writer.join();
        }
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("device -> page, 10 MiB: %.1f MiB/s%s\n", got / secs / (1 << 20), overflow ? " (overflowed)" : "");
    }

    // 3b. 10 MiB from the page to the device, in 64 KiB send_serial_data calls.
    {
        std::atomic<std::size_t> read_bytes{0};
        std::thread reader([&] {
            char buf[65536];
            while (read_bytes < kTotal) {
                pollfd p{peer.get(), POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0) break;
                ssize_t n = ::read(peer.get(), buf, sizeof buf);
                if (n > 0) read_bytes += static_cast<std::size_t>(n);
            }
        });
        const auto t0 = Clock::now();
        for (std::size_t off = 0; off < kTotal; off += 65536)
            b.d.call("send_serial_data", {{"sessionId", "s"}, {"data", payload.substr(off, 65536)}});
        reader.join();
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("page -> device, 10 MiB: %.1f MiB/s (%zu bytes arrived)\n", read_bytes / secs / (1 << 20),
                    read_bytes.load());
    }

    // 4. A 10 MiB upload in one call while the page polls every 20 ms through the
    //    dispatcher's pool: how long does each poll take to be answered?
    {
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            char buf[65536];
            while (reading) {
                pollfd p{peer.get(), POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) (void)::read(peer.get(), buf, sizeof buf);
            }
        });
        std::atomic<bool> upload_done{false};
        b.d.dispatch("send_serial_data", {{"sessionId", "s"}, {"data", payload}}, [&](Reply) { upload_done = true; });
        std::vector<double> waits;
        const auto t_end = Clock::now() + 3s;
        while (Clock::now() < t_end) {
            std::mutex m;
            std::condition_variable cv;
            bool answered = false;
            const auto t0 = Clock::now();
            b.d.dispatch("poll_serial", {{"sessionId", "s"}}, [&](Reply) {
                std::lock_guard g(m);
                answered = true;
                cv.notify_one();
            });
            std::unique_lock g(m);
            cv.wait(g, [&] { return answered; });
            waits.push_back(ms(Clock::now() - t0));
            g.unlock();
            std::this_thread::sleep_for(20ms);
        }
        std::sort(waits.begin(), waits.end());
        std::printf("poll answer time during a 10 MiB upload (%zu polls): median %.3f ms, max %.3f ms\n", waits.size(),
                    waits[waits.size() / 2], waits.back());
        while (!upload_done) std::this_thread::sleep_for(10ms);
        reading = false;
        reader.join();
    }
    return 0;
}
