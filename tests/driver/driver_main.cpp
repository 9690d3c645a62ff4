// palisandrix-driver: the dispatcher and state of the program without a window.
// Reads one request per line on standard input,
//   {"id": ANY, "cmd": "NAME", "args": {...}}
// and writes one JSON object per line on standard output:
//   {"id": ANY, "ok": ANSWER} | {"id": ANY, "err": "TEXT"}
//   {"event": "NAME", "payload": PAYLOAD}
//   {"host": "save_dialog" | "clipboard" | "focus" | "exit", ...}
// --serial-devices DIR adds a folder of links to ttys (for example socat ptys) to the
// serial device list.
// Commands run concurrently, as in the program. At the end of input it waits for the
// answers still owed and exits 0. Logs, and anything else the program prints, go to
// standard error.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "startup/bootstrap.hpp"
#include "host_port/host.hpp"
#include "config/store.hpp"
#include "serial/enumerator.hpp"
#include "util/bounded_channel.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/sanitizer.hpp"

namespace {

using pal::Json;

class DriverHost : public pal::Host {
public:
    DriverHost(std::FILE* protocol, std::optional<std::filesystem::path> save_path)
        : out_(protocol), save_path_(std::move(save_path)) {
        ui_thread_ = std::thread([this] {
            while (auto fn = ui_queue_.recv()) (*fn)();
        });
        ui_thread_.detach();
    }

    void write_line(const std::string& line) {
        std::lock_guard g(out_mutex_);
        std::fwrite(line.data(), 1, line.size(), out_);
        std::fputc('\n', out_);
        std::fflush(out_);
    }

    pal::VoidResult emit_json(std::string_view event, std::string payload_json,
                              std::function<void()> on_delivered) override {
        std::string line = "{\"event\":";
        pal::append_json_string(line, event);
        line += ",\"payload\":";
        line += payload_json;
        line += '}';
        write_line(line);  // a full pipe blocks here, which is the back-pressure we want
        if (on_delivered) on_delivered();
        return {};
    }

    void run_on_ui(std::function<void()> fn) override { ui_queue_.send(std::move(fn)); }

    std::optional<std::filesystem::path> save_dialog(const std::string& default_name) override {
        write_line(pal::dump_json(Json{{"host", "save_dialog"}, {"default_name", default_name}}));
        return save_path_;
    }

    pal::VoidResult copy_file_to_clipboard(const std::filesystem::path& file) override {
        write_line(pal::dump_json(Json{{"host", "clipboard"}, {"path", file.string()}}));
        return {};
    }

    void exit(int code) override {
        write_line(pal::dump_json(Json{{"host", "exit"}, {"code", code}}));
        pal::remove_private_temp_dir();
        pal::log::flush();
        std::fflush(out_);
        pal::check_leaks_before_exit();
        ::_exit(code);  // threads are still running: no static destructors
    }

    void focus_main() override { write_line(pal::dump_json(Json{{"host", "focus"}})); }

private:
    std::FILE* out_;
    std::optional<std::filesystem::path> save_path_;
    std::mutex out_mutex_;
    pal::BoundedChannel<std::function<void()>> ui_queue_{1024};
    std::thread ui_thread_;
};

int usage() {
    std::fprintf(stderr, "usage: palisandrix-driver --data-dir DIR [--save-path PATH] [--serial-devices DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Requests are read with std::getline; synced with C stdio it takes one call per
    // character, which dominates a request carrying a whole file in base64.
    std::ios::sync_with_stdio(false);
    std::optional<std::filesystem::path> data_dir, save_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--data-dir" && i + 1 < argc) data_dir = argv[++i];
        else if (a == "--save-path" && i + 1 < argc) save_path = argv[++i];
        // Test devices: a folder of links, each named by its instance id, pointing at a tty.
        else if (a == "--serial-devices" && i + 1 < argc) pal::serial::set_extra_device_folder(argv[++i]);
        else return usage();
    }
    if (!data_dir) return usage();

    // The protocol keeps the real standard output to itself; whatever the program prints
    // to standard output otherwise (the SSH progress lines) goes to standard error.
    std::FILE* protocol = ::fdopen(::dup(STDOUT_FILENO), "w");
    if (!protocol || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::perror("palisandrix-driver");
        return 1;
    }
    pal::start_logging();
    DriverHost host(protocol, save_path);
    auto app = pal::build_app(*data_dir, host, [](const std::filesystem::path& dir) {
        return pal::config::ConfigStore::load(dir);
    });

    std::mutex m;
    std::condition_variable cv;
    std::size_t owed = 0;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto bad_line = [&](const Json& id, const std::string& why) {
            std::string out = "{\"id\":" + pal::dump_json(id) + ",\"err\":";
            pal::append_json_string(out, "invalid request line: " + why);
            host.write_line(out + "}");
        };
        pal::JsonInput in = pal::read_json_input(line, "id");
        // The id is answered whenever it could be read, also when the rest is unusable.
        Json id = nullptr;
        if (in.value.is_object() && in.value.contains("id") && in.deep_member != "id")
            id = std::move(in.value["id"]);
        else if (in.salvaged)
            id = std::move(*in.salvaged);
        if (in.error) {
            bad_line(id, in.error->text());
            continue;
        }
        Json& req = in.value;
        if (line.capacity() > (1u << 20)) std::string().swap(line);  // a large request's text is parsed now
        if (!req.is_object()) {
            bad_line(id, "not a JSON object");
            continue;
        }
        if (!req.contains("cmd")) {
            bad_line(id, "cmd is missing");
            continue;
        }
        if (!req["cmd"].is_string()) {
            bad_line(id, "cmd must be a string");
            continue;
        }
        const std::string cmd = req["cmd"].get<std::string>();
        // Moved, not copied: a request may carry a whole file in base64.
        Json args = req.contains("args") ? std::move(req["args"]) : Json::object();
        {
            std::lock_guard g(m);
            ++owed;
        }
        app->dispatcher.dispatch(cmd, std::move(args), [&, id = std::move(id)](pal::Reply r) {
            std::string out = "{\"id\":" + pal::dump_json(id);
            if (r.ok) {
                out += ",\"ok\":" + r.body + "}";
            } else {
                out += ",\"err\":";
                pal::append_json_string(out, r.body);
                out += "}";
            }
            host.write_line(out);
            std::lock_guard g(m);
            if (--owed == 0) cv.notify_all();
        });
    }
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return owed == 0; });
    }
    pal::remove_private_temp_dir();
    pal::log::flush();
    std::fflush(protocol);
    std::fflush(stdout);
    pal::check_leaks_before_exit();
    ::_exit(0);  // background sessions may still run: end without static destructors
}
