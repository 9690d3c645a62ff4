#pragma once
// palisandrix-driver as a child process: one JSON request per line in, answers, events
// and host requests out. Used by the driver tests and the transfer benchmarks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace pal::testing {

class DriverProcess {
public:
    DriverProcess(const std::filesystem::path& driver, const std::filesystem::path& data_dir,
                  std::vector<std::string> extra_args = {}, const std::filesystem::path& stderr_file = "/dev/null") {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (err >= 0) ::dup2(err, 2);
            ::close(in[1]);
            ::close(out[0]);
            std::vector<std::string> args{driver.string(), "--data-dir", data_dir.string()};
            args.insert(args.end(), extra_args.begin(), extra_args.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = ::fdopen(in[1], "w");
        from_ = ::fdopen(out[0], "r");
    }
    ~DriverProcess() { finish(); }

    pid_t pid() const { return pid_; }

    // The request line for the next send_line (benchmarks build it before timing).
    std::string request_line(const std::string& cmd, const Json& args) const {
        return dump_json(Json{{"id", next_id_ + 1}, {"cmd", cmd}, {"args", args}}) + "\n";
    }
    // Sends a line made by request_line; returns its id.
    int send_line(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), to_);
        std::fflush(to_);
        return ++next_id_;
    }
    // Sends a request without waiting; returns its id.
    int send(const std::string& cmd, const Json& args) { return send_line(request_line(cmd, args)); }

    // The next line from the driver, parsed; nullopt at its end.
    std::optional<Json> next_message() {
        std::string line;
        int c;
        while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        if (line.empty() && c == EOF) return std::nullopt;
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded()) return Json{{"unparsed", line}};
        return j;
    }

    // Reads until the answer to `id`; every other message read on the way is kept.
    Json wait_answer(int id) {
        while (auto m = next_message()) {
            if (m->contains("id") && (*m)["id"] == id) return *m;
            others.push_back(*m);
        }
        return Json{{"err", "driver ended"}};
    }

    Json call(const std::string& cmd, const Json& args) { return wait_answer(send(cmd, args)); }

    // Peak resident memory of the driver so far, in KiB.
    long peak_rss_kib() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        return -1;
    }

    // Closes its input and waits for it to end.
    int finish() {
        if (pid_ <= 0) return -1;
        if (to_) std::fclose(to_);
        to_ = nullptr;
        while (next_message()) {
        }
        if (from_) std::fclose(from_);
        from_ = nullptr;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::vector<Json> others;  // events and host requests seen while waiting

private:
    pid_t pid_ = -1;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
    int next_id_ = 0;
};

}  // namespace pal::testing
