// Listing a large remote folder, and a saved host's listings in a row, with our client
// and with OpenSSH's sftp on the same local server. Request counts come from a second
// server whose sftp-server is wrapped by the fault wrapper's request log.
//
//   [CHUNK=32768] ./bench_sftp_session [--entries 10000] [--rounds 20]
// CHUNK sets the request size of the throughput figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <span>
#include <vector>
#include <fstream>
#include <iostream>
#include <string>

#include "app/app_state.hpp"
#include "app/sftp_sources.hpp"
#include "config/store.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/session.hpp"
#include "connection/ssh_connection.hpp"
#include "support/sftp_fault_server.hpp"
#include "support/sshd_fixture.hpp"
#include "support/files.hpp"

using namespace pal;
using namespace pal::testing;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Each call makes a new random id. main saves the host and later passes this id to get its SFTP
// session.
config::HostConfig host_for(const SshdServer& s, const std::string& user) {
    config::HostConfig h;
    h.id = Uuid::random_v4();
    h.name = "bench";
    h.hostname = "127.0.0.1";
    h.port = s.port();
    h.username = user;
    h.key_path = s.user_key().string();
    return h;
}

// Runs OpenSSH's sftp with `batch` lines; answers the wall time in ms (-1 on failure).
double openssh_sftp(const SshdServer& s, const std::string& user, const std::string& batch, const TempDir& tmp) {
    // The temporary ofstream is destroyed at the end of the statement, so the batch is flushed to
    // the file before sftp opens it. Each call overwrites the same file, so runs that share tmp
    // must not overlap.
    auto file = tmp.path() / "batch";
    std::ofstream(file) << batch;
    // With -b, sftp stops at the first failing command and exits non-zero, which becomes the -1.
    // The host key is accepted without a prompt and not kept, so no question can stall the run.
    std::string cmd = "sftp -q -b " + file.string() + " -i " + s.user_key().string() + " -P " +
                      std::to_string(s.port()) +
                      " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " + user +
                      "@127.0.0.1 >/dev/null 2>&1";
    auto t = clock_type::now();
    int rc = std::system(cmd.c_str());
    return rc == 0 ? ms_since(t) : -1;
}

// Gives the total so far, so callers subtract an earlier count; a file that cannot be opened
// counts as 0.
std::size_t log_lines(const std::filesystem::path& p) {
    std::ifstream f(p);
    std::size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    int entries = 10000, rounds = 20;
    // Options come as pairs of name and value, hence the step of 2; a last name without a value is
    // ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--entries") entries = std::atoi(argv[i + 1]);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    }
    auto sshd = SshdServer::start();
    if (!sshd) {
        std::cerr << "no sshd: " << SshdServer::skip_reason() << "\n";
        return 1;
    }
    TempDir data, tmp, remote;
    AppState state;
    state.store = config::ConfigStore::load(data.path());
    state.data_dir = data.path();
    auto host = host_for(*sshd, sshd->user());
    (void)state.store->save_host(host);
    const std::string big = (remote.path() / "big").string();
    std::filesystem::create_directory(big);
    for (int i = 0; i < entries; ++i) std::ofstream(big + "/entry-" + std::to_string(i) + ".txt") << i;
    // This is the parent of big, not a folder of its own. throughput.bin and its copy are created
    // here too, but are removed before the repeated listings start.
    const std::string small = remote.path().string();

    std::printf("Listing a folder of %d entries (local OpenSSH server, internal-sftp)\n", entries);
    {
        // The session is obtained before the clock starts, so the figure is the listing alone.
        auto h = sftp::get_or_create_sftp_session(sftp_sources(state), host.id.to_string());
        if (!h) {
            std::cerr << h.error().text() << "\n";
            return 1;
        }
        auto& s = h->session();
        (void)s.list_dir(big);  // warm the server's directory cache
        // The counter belongs to the session, so the difference leaves out its start and the
        // warming listing.
        auto before = s.requests_sent();
        auto t = clock_type::now();
        auto list = s.list_dir(big);
        double ours = ms_since(t);
        std::printf("  ours (session started)       %8.1f ms  %llu requests  %zu entries\n", ours,
                    static_cast<unsigned long long>(s.requests_sent() - before), list ? list->size() : 0);
    }
    // pwd lists nothing, so this run costs only the login and start. If it took 90 ms and the run
    // with ls -l 130 ms, the listing would be printed as ~40 ms.
    double login_only = openssh_sftp(*sshd, sshd->user(), "pwd\n", tmp);
    double with_ls = openssh_sftp(*sshd, sshd->user(), "ls -l " + big + "\n", tmp);
    std::printf("  OpenSSH sftp -b 'ls -l'      %8.1f ms  (login and start alone: %.1f ms, so listing ~%.1f ms)\n",
                with_ls, login_only, with_ls - login_only);

    if (auto* faults = SftpFaultServer::shared()) {
        faults->set_rules("[]", "\"log\": \"" + faults->log_path().string() + "\"");
        faults->give_to_login_user(remote.path());
        auto fhost = faults->login_host();
        auto conn = connection::SshConnection::connect(fhost, data.path() / "kh_faults");
        if (conn) {
            auto c = sftp::start_sftp_client(*conn);
            if (c) {
                // Marked after the client has started, so our count holds just the listing, while
                // the mark for OpenSSH is taken before its whole run.
                auto mark = log_lines(faults->log_path());
                (void)c->session->list_dir(big);
                auto ours = log_lines(faults->log_path()) - mark;
                mark = log_lines(faults->log_path());
                (void)openssh_sftp(faults->server(), faults->login_user(), "ls -l " + big + "\n", tmp);
                auto theirs = log_lines(faults->log_path()) - mark;
                std::printf("  requests seen by the server: ours %zu, OpenSSH sftp %zu (its count includes its start)\n",
                            ours, theirs);
            }
        }
        faults->clear();
    }

    {
        // Raw protocol throughput: a window of requests in flight, 32 KiB each.
        const std::size_t mib = 64, window = 64;
        const std::size_t chunk = std::getenv("CHUNK") ? std::strtoul(std::getenv("CHUNK"), nullptr, 10) : 32768;
        std::vector<std::uint8_t> block(mib << 20);
        // i * 31 repeats every 256 bytes as a byte value; adding i >> 12 shifts the pattern by one
        // every 4 KiB, so neighbouring 4 KiB blocks differ: byte 0 is 0 and byte 4096 is 1.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
        auto h = sftp::get_or_create_sftp_session(sftp_sources(state), host.id.to_string());
        auto& s = h->session();
        const std::string path = small + "/throughput.bin";
        auto f = s.open(path, sftp::kOpenCreateTruncate);
        std::deque<std::future<sftp::SftpResult<void>>> writes;
        auto t = clock_type::now();
        for (std::size_t off = 0; off < block.size(); off += chunk) {
            // Once 64 requests are queued, waits for the oldest before sending the next. With the
            // default chunk that is at most 2 MiB in flight, and the 64 MiB take 2048 requests.
            if (writes.size() >= window) {
                (void)writes.front().get();
                writes.pop_front();
            }
            // The span points into block, which must stay alive and unchanged until the write has
            // finished; the queue is drained below, well before block goes out of scope.
            writes.push_back(s.write_async(*f, off, std::span(block).subspan(off, chunk)));
        }
        // Waits for the remaining writes before the handle they use is closed. Both this wait and
        // the close count towards the write time.
        while (!writes.empty()) {
            (void)writes.front().get();
            writes.pop_front();
        }
        (void)s.close(*f);
        double up = ms_since(t);
        f = s.open(path, sftp::kOpenReadOnly);
        std::deque<std::future<sftp::SftpResult<std::vector<std::uint8_t>>>> reads;
        std::size_t got = 0;
        t = clock_type::now();
        for (std::size_t off = 0; off < block.size(); off += chunk) {
            if (reads.size() >= window) {
                // Adds up the bytes really returned, so a short read shows as a printed total
                // below 67108864.
                got += reads.front().get()->size();
                reads.pop_front();
            }
            reads.push_back(s.read_async(*f, off, chunk));
        }
        while (!reads.empty()) {
            got += reads.front().get()->size();
            reads.pop_front();
        }
        double down = ms_since(t);
        (void)s.close(*f);
        std::printf("\n%zu MiB through the protocol session, %zu requests of %zu KiB in flight\n", mib, window,
                    chunk / 1024);
        std::printf("  ours write %8.1f ms (%.0f MiB/s), read %8.1f ms (%.0f MiB/s, %zu bytes)\n", up,
                    mib * 1000.0 / up, down, mib * 1000.0 / down, got);
        // Server and client share one file system, so path is the local source here and the remote
        // source for the get. Both need throughput.bin, so they must run before it is removed.
        double put = openssh_sftp(*sshd, sshd->user(), "put " + path + " " + path + ".copy\n", tmp);
        double get = openssh_sftp(*sshd, sshd->user(), "get " + path + " " + (tmp.path() / "got").string() + "\n", tmp);
        std::printf("  OpenSSH sftp put %8.1f ms, get %8.1f ms (each with its login: %.1f ms)\n", put, get, login_only);
        std::filesystem::remove(path);
        std::filesystem::remove(path + ".copy");
    }

    std::printf("\n%d listings of a saved host in a row (small folder)\n", rounds);
    {
        auto t = clock_type::now();
        // Asks for the session anew in each round, so the lookup by host id is part of the time.
        for (int i = 0; i < rounds; ++i) {
            auto h = sftp::get_or_create_sftp_session(sftp_sources(state), host.id.to_string());
            if (!h || !h->session().list_dir(small)) return 1;
        }
        std::printf("  ours, dedicated connection reused   %8.1f ms\n", ms_since(t));
    }
    {
        auto t = clock_type::now();
        for (int i = 0; i < rounds; ++i) {
            // conn and c belong to the loop body, so each round pays for the connect, the SFTP
            // start and the teardown; c is declared later and is therefore destroyed before conn.
            auto conn = connection::SshConnection::connect(host, connection::known_hosts_path(data.path()));
            if (!conn) return 1;
            auto c = sftp::start_sftp_client(*conn);
            if (!c || !c->session->list_dir(small)) return 1;
        }
        std::printf("  ours, a new connection each time    %8.1f ms\n", ms_since(t));
    }
    {
        std::string batch;
        for (int i = 0; i < rounds; ++i) batch += "ls " + small + "\n";
        std::printf("  OpenSSH: %d ls in one sftp -b     %8.1f ms\n", rounds, openssh_sftp(*sshd, sshd->user(), batch, tmp));
    }
    {
        double total = 0;
        // Sums the times of the single runs, which leave out writing the batch file.
        for (int i = 0; i < rounds; ++i) total += openssh_sftp(*sshd, sshd->user(), "ls " + small + "\n", tmp);
        std::printf("  OpenSSH: %d separate sftp logins   %8.1f ms\n", rounds, total);
    }
    return 0;
}
