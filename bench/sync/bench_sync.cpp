// Dry run and execute of our folder sync beside rsync over ssh, one run, same trees,
// same local OpenSSH server:
//   dry run of 10,000 and 100,000 files in 1,000 folders (both sides equal) against
//   rsync -an --delete; execute of 1,000 files of 1 KiB in 10 folders into an empty folder
//   against rsync -a (median of 3 rounds).
// Both log in as the password test account: root's own shell start-up is not what we
// measure, and rsync runs through the remote login shell.
// Usage (as root): bench_sync [--quick | --execute] (--quick: 10,000 files only;
// --execute: the execute figure only).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "startup/all_commands.hpp"
#include "config/store.hpp"
#include "support/recording_host.hpp"
#include "support/sshd_fixture.hpp"
#include "support/files.hpp"
#include "util/log.hpp"
#include "util/worker_pool.hpp"

namespace fs = std::filesystem;
using namespace pal;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User + system time of this process so far (our side of the work; the server's is apart).
double own_cpu_seconds() {
    // RUSAGE_SELF covers all threads of this process but not its children, so rsync and its ssh
    // are left out. The value is cumulative; callers subtract two readings.
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    auto sec = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return sec(u.ru_utime) + sec(u.ru_stime);
}

// The first three fields are the averages over 1, 5 and 15 minutes. They are printed beside the
// timings to show how busy the machine was.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Spreads the files evenly by stepping through the numbers: with 10,000 files in 1,000 folders,
// folder 0 gets files 0, 1000, ... 9000, ten in all. Every 50 folders share a parent, so folder
// 120 is d2/f120.
void make_tree(const fs::path& root, int files, int folders, std::size_t file_bytes) {
    fs::create_directories(root);
    std::string body(file_bytes, 'x');
    for (int d = 0; d < folders; ++d) {
        fs::path dir = root / ("d" + std::to_string(d / 50)) / ("f" + std::to_string(d));
        fs::create_directories(dir);
        for (int i = d; i < files; i += folders) std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << body;
    }
}

// Changes the owner of this one folder, not of its contents, and does nothing if the account does
// not exist. The target folders are created by this process, while the server writes into them as
// the test account.
void give_to_test_account(const fs::path& p) {
    if (passwd* pw = ::getpwnam(testing::kPasswordUser)) (void)::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

// Returns the status from std::system; 0 means the command ran and succeeded.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One saved host and one ssh command line point both tools at the same server and account. host
// and pool are declared before state, which keeps pointers to them, so they outlive it.
struct Bench {
    testing::SshdServer& sshd;
    testing::TempDir data;
    testing::RecordingHost host;
    WorkerPool pool;
    AppState state;
    Dispatcher d{state};
    std::string host_id;
    std::string ssh_cmd;

    explicit Bench(testing::SshdServer& s) : sshd(s) {
        state.store = config::ConfigStore::load(data.path());
        state.host = &host;
        state.pool = &pool;
        state.data_dir = data.path();
        register_all_commands(d);
        config::HostConfig h;
        h.id = Uuid::random_v4();
        h.name = "bench";
        h.group = "Saved";
        h.hostname = "127.0.0.1";
        h.port = s.port();
        h.username = testing::kPasswordUser;
        h.password = testing::password_user_password();
        (void)state.store->save_host(h);
        host_id = h.id.to_string();
        ::setenv("SSHPASS", testing::password_user_password().c_str(), 1);
        // With public keys off and password as the preferred method, rsync's ssh logs in the way
        // our side does; sshpass -e takes the password from SSHPASS. The string is placed inside
        // single quotes in rsync(), so it must not contain any.
        ssh_cmd = "ssh -p " + std::to_string(s.port()) +
                  " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PubkeyAuthentication=no"
                  " -o PreferredAuthentications=password -o LogLevel=ERROR";
    }

    // The reply body is JSON with an `actions` array: bench_dry_run counts it and bench_execute
    // passes it on to sftp_sync_execute.
    Reply dry_run(const fs::path& local, const fs::path& remote) {
        return d.call("sftp_sync_dry_run", Json{{"hostId", host_id},
                                                {"localPath", local.string()},
                                                {"remotePath", remote.string()},
                                                {"mode", "mirror"},
                                                {"excludes", Json::array()}});
    }

    // The slashes after both paths make rsync match the contents of the two folders instead of
    // creating `local` inside `remote`. Returns 0 on success.
    int rsync(const std::string& opts, const fs::path& local, const fs::path& remote) {
        return sh("sshpass -e rsync " + opts + " -e '" + ssh_cmd + "' '" + local.string() + "/' '" +
                  testing::kPasswordUser + "@127.0.0.1:" + remote.string() + "/' >/dev/null");
    }
};

void bench_dry_run(Bench& b, const fs::path& work, int files) {
    const fs::path local = work / ("local" + std::to_string(files)), remote = work / ("remote" + std::to_string(files));
    make_tree(local, files, 1000, 100);
    // cp -a keeps the modification times. rsync compares size and time by default, so without them
    // it would see every file as changed. `remote` must not exist yet, or cp would put the tree
    // inside it.
    sh("cp -a '" + local.string() + "' '" + remote.string() + "'");
    // Writes the new trees to disk first, so that write-back does not run during the timings.
    sh("sync");
    std::vector<double> ours, theirs;
    std::size_t actions = 0;
    for (int round = 0; round < 4; ++round) {  // the first round warms the caches and is not counted
        auto t = Clock::now();
        auto r = b.dry_run(local, remote);
        double ours_s = seconds_since(t);
        if (!r.ok) {
            std::printf("dry run failed: %s\n", r.body.c_str());
            return;
        }
        actions = Json::parse(r.body)["actions"].size();
        t = Clock::now();
        if (b.rsync("-an --delete", local, remote) != 0) std::printf("rsync failed\n");
        double theirs_s = seconds_since(t);
        // Skipped only after both tools have run, so both get the same warm-up. Three rounds
        // remain, and the median is the middle one.
        if (round == 0) continue;
        ours.push_back(ours_s);
        theirs.push_back(theirs_s);
    }
    double o = median(ours), r = median(theirs);
    // The ratio is our time over rsync's, so below 1 means we are faster: 0.40 s against 0.50 s
    // prints 0.80. The ABOVE mark only changes the text; the exit code stays the same.
    std::printf("dry run  %7d files / 1000 folders: ours %.3f s   rsync -an --delete %.3f s   ratio %.2f%s   (%zu actions)   load %s\n",
                files, o, r, o / r, o / r <= 1.0 ? "" : "  ABOVE 1.0", actions, load_average().c_str());
    std::fflush(stdout);
    fs::remove_all(local);
    fs::remove_all(remote);
}

void bench_execute(Bench& b, const fs::path& work) {
    const fs::path local = work / "small";
    make_tree(local, 1000, 10, 1024);
    std::vector<double> ours_exec, ours_total, theirs, ours_cpu;
    for (int round = 0; round < 3; ++round) {
        // Each round gets new empty targets, otherwise later rounds would find the files already
        // there and have nothing to copy.
        const fs::path remote = work / ("exec-ours" + std::to_string(round));
        const fs::path remote_rsync = work / ("exec-rsync" + std::to_string(round));
        fs::create_directories(remote);
        fs::create_directories(remote_rsync);
        give_to_test_account(remote);
        give_to_test_account(remote_rsync);
        auto t = Clock::now();
        auto plan = b.dry_run(local, remote);
        // Two clocks overlap: t covers the dry run and the execute, t_exec the execute alone.
        // Parsing the plan's body below falls inside both, and inside the CPU reading.
        auto t_exec = Clock::now();
        const double cpu_before = own_cpu_seconds();
        auto r = b.d.call("sftp_sync_execute", Json{{"hostId", b.host_id},
                                                    {"localBase", local.string()},
                                                    {"remoteBase", remote.string()},
                                                    {"actions", Json::parse(plan.body)["actions"]}});
        ours_exec.push_back(seconds_since(t_exec));
        ours_cpu.push_back(own_cpu_seconds() - cpu_before);
        ours_total.push_back(seconds_since(t));
        if (!r.ok) std::printf("execute failed: %s\n", r.body.c_str());
        t = Clock::now();
        if (b.rsync("-a", local, remote_rsync) != 0) std::printf("rsync failed\n");
        theirs.push_back(seconds_since(t));
    }
    double e = median(ours_exec), o = median(ours_total), r = median(theirs);
    // The dry-run time shown is the difference of the two medians, o - e, not a median of its own.
    // The mark appears above 3.0, so 0.9 s against 0.3 s is still within the limit.
    std::printf("execute     1000 files of 1 KiB:     sftp_sync_execute %.3f s (cpu %.3f s)   rsync -a %.3f s   ratio %.2f%s   "
                "(with its %.3f s dry run %.3f s, ratio %.2f)   load %s\n",
                e, median(ours_cpu), r, e / r, e / r <= 3.0 ? "" : "  ABOVE 3.0", o - e, o, o / r,
                load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    log::init_from_env();
    // Only the first argument is looked at, so the two options cannot be combined.
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const bool execute_only = argc > 1 && std::strcmp(argv[1], "--execute") == 0;
    auto sshd = testing::SshdServer::start();
    if (!sshd) {
        std::printf("no sshd: %s\n", testing::SshdServer::skip_reason().c_str());
        return 1;
    }
    // Checked before Bench is built, since its constructor puts that account's password in the
    // saved host and in SSHPASS.
    if (!sshd->password_user_available()) {
        std::printf("%s\n", testing::password_user_skip_reason().c_str());
        return 1;
    }
    Bench b(*sshd);
    testing::TempDir work;
    ::chmod(work.path().c_str(), 0755);  // the test account reads the trees
    // --quick leaves out just the 100,000-file run and --execute both dry runs; the execute
    // benchmark runs in every case.
    if (!execute_only) bench_dry_run(b, work.path(), 10'000);
    if (!quick && !execute_only) bench_dry_run(b, work.path(), 100'000);
    bench_execute(b, work.path());
    return 0;
}
