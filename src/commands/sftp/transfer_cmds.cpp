// Commands: sftp_write_binary, sftp_upload_path, cancel_sftp_transfer, sftp_download, sftp_to_clipboard.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/sftp_sources.hpp"
#include "app/dispatcher.hpp"
#include "host_port/host.hpp"
#include "local_fs/local_fs.hpp"
#include "commands/registry.hpp"
#include "commands/sftp/transfer_names.hpp"
#include "connection/sftp/cancel.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/transfer.hpp"
#include "interop/paste_hook.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal {
namespace {

constexpr std::string_view kIoLog = "palisandrix::commands::sftp::io";
// A cancel is logged under the app commands' target (commands/app_cmds.cpp), where
// readers of the log have always found it; the command stays beside the uploads it stops.
constexpr std::string_view kAppCommandsLog = "palisandrix::commands::app_cmds";
constexpr std::string_view kInvalidBase64 = "Invalid Base64";

// A text argument without a copy: the base64 of a whole file can be large.
const std::string& text_ref(CommandContext& ctx, std::string_view key) {
    const Json& v = ctx.value(key);
    if (!v.is_string()) (void)ctx.text(key);  // throws the framework's argument error
    return v.get_ref<const std::string&>();
}

// Base64 in blocks of this many characters (a multiple of 4), so the decoded bytes of
// a large upload are never all in memory at once.
constexpr std::size_t kBase64Block = 1 << 20;

// Strict padded base64 in blocks: `sink` gets each decoded block; only the last group
// of the whole text may carry padding. False when the text is not valid base64 or the
// sink refused (then `sink_failed` is set).
template <class Sink>
bool decode_base64_blocks(std::string_view text, Sink&& sink, bool* sink_failed = nullptr) {
    if (text.size() % 4 != 0) return false;
    for (std::size_t at = 0; at < text.size(); at += kBase64Block) {
        auto block = text.substr(at, kBase64Block);
        bool last = at + block.size() == text.size();
        if (!last && block.find('=') != std::string_view::npos) return false;
        auto bytes = base64_decode(block);
        if (!bytes) return false;
        if (!sink(*bytes)) {
            if (sink_failed) *sink_failed = true;
            return false;
        }
    }
    return true;
}

bool base64_valid(std::string_view text) {
    return decode_base64_blocks(text, [](const std::vector<std::uint8_t>&) { return true; });
}

// Decodes base64 into `fd`: "Invalid Base64", or the system error of a write.
VoidResult decode_into(std::string_view text, int fd) {
    int err = 0;
    bool sink_failed = false;
    bool ok = decode_base64_blocks(
        text,
        [&](const std::vector<std::uint8_t>& bytes) {
            if (write_all(fd, bytes.data(), bytes.size())) return true;
            err = errno;
            return false;
        },
        &sink_failed);
    if (ok) return {};
    if (sink_failed) return fail(errno_text(err));
    return fail(std::string(kInvalidBase64));
}

// The host's cancel generation, registered on first use, and a token made under it.
sftp::CancelToken cancel_token_for(AppState& state, const std::string& host_id) {
    std::shared_ptr<sftp::CancelGeneration> generation;
    {
        auto map = state.transfer_cancel_flags.write();
        auto& entry = (*map)[host_id];
        if (!entry) entry = std::make_shared<sftp::CancelGeneration>();
        generation = entry;
    }
    return sftp::CancelToken(std::move(generation));
}

// A private temporary file: in our 0700 folder, new (never an existing name or a
// link), 0600, and removed when this goes.
class PrivateTemp {
public:
    static Result<PrivateTemp> create(std::string_view prefix) {
        auto dir = private_temp_dir();
        if (!dir) return fail(dir.error());
        PrivateTemp t;
        t.path_ = *dir / (std::string(prefix) + Uuid::random_v4().to_string());
        t.fd_.reset(::open(t.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!t.fd_) {
            int e = errno;
            t.path_.clear();
            return fail(errno_text(e));
        }
        return t;
    }
    PrivateTemp(PrivateTemp&&) = default;
    PrivateTemp& operator=(PrivateTemp&&) = delete;
    ~PrivateTemp() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }
    VoidResult close() {
        if (::close(fd_.release()) != 0) return fail(errno_text(errno));
        return {};
    }

private:
    PrivateTemp() = default;
    fs::path path_;
    UniqueFd fd_;
};

VoidResult write_local_base64(const std::string& path, std::string_view base64) {
    if (!base64_valid(base64)) return fail(std::string(kInvalidBase64));
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return fail(errno_text(errno));
    if (auto r = decode_into(base64, fd.get()); !r) return r;
    if (::close(fd.release()) != 0) return fail(errno_text(errno));
    return {};
}

Result<Json> write_binary(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    const std::string& base64 = text_ref(ctx, "base64Data");
    if (localfs::is_local_host(host_id)) {
        if (auto r = write_local_base64(path, base64); !r) return fail(r.error());
        return Json(nullptr);
    }
    auto cancel = cancel_token_for(ctx.state(), host_id);
    auto session = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!session) return fail(session.error());
    // One pass: invalid text found part-way only costs our own temporary file.
    auto temp = PrivateTemp::create("bin_");
    if (!temp) return fail(temp.error());
    if (auto r = decode_into(base64, temp->fd()); !r) return fail(r.error());
    if (auto r = temp->close(); !r) return fail(r.error());
    if (auto r = sftp::upload_file_cancellable(session->client(), temp->path(), path, cancel); !r)
        return fail(r.error());
    return Json(nullptr);
}

// Only regular files are sent: a FIFO would block the upload and a device never ends.
VoidResult require_regular_file(const std::string& local_path) {
    struct stat st{};
    if (::stat(local_path.c_str(), &st) != 0) return fail("Failed to read local: " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Failed to read local: " + local_path + " is not a regular file");
    return {};
}

Result<Json> upload_path(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto local_path = ctx.file_path("localPath");
    auto path = ctx.file_path("path");
    if (localfs::is_local_host(host_id)) {
        if (auto r = require_regular_file(local_path); !r) return fail(r.error());
        if (auto r = localfs::copy_local_file(local_path, path); !r) return fail(r.error());
        return Json(nullptr);
    }
    auto cancel = cancel_token_for(ctx.state(), host_id);
    auto session = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!session) return fail(session.error());
    if (auto r = sftp::upload_file_cancellable(session->client(), local_path, path, cancel); !r)
        return fail(r.error());
    return Json(nullptr);
}

Result<Json> cancel_transfer(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto map = ctx.state().transfer_cancel_flags.read();
    if (auto it = map->find(host_id); it != map->end()) {
        it->second->cancel();
        log::info(kAppCommandsLog, "Cancellation requested for host {}", host_id);
    }
    return Json(nullptr);
}

Result<Json> download(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    // The dialog comes first: it opens even when the host cannot be reached later.
    auto chosen = ctx.host().save_dialog(sftp::last_path_component(path).value_or("dl"));
    if (!chosen) return Json(nullptr);
    if (localfs::is_local_host(host_id)) {
        if (auto r = localfs::copy_local_file(path, chosen->string()); !r) return fail(r.error());
        return Json(nullptr);
    }
    auto session = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!session) return fail(session.error());
    if (auto r = sftp::download_file(session->client(), path, *chosen); !r) return fail(r.error());
    return Json(nullptr);
}

// On the UI thread: the file onto the clipboard, then the paste hook armed.
void clipboard_step(Host& host, const fs::path& file) {
    std::error_code ec;
    auto real = fs::canonical(file, ec);
    VoidResult put = ec ? VoidResult(fail(ec.message())) : host.copy_file_to_clipboard(real);
    if (!put) {
        log::error(kIoLog, "Clipboard Copy Failed: {}", put.error().text());
        return;
    }
    interop::arm_paste_hook();
}

Result<Json> to_clipboard(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    Host& host = ctx.host();
    if (localfs::is_local_host(host_id)) {
        host.run_on_ui([&host, file = fs::path(path)] { clipboard_step(host, file); });
        return Json(nullptr);
    }
    // Our private 0700 folder, not the shared /tmp: nobody else can plant or read it.
    auto dir = private_temp_dir();
    if (!dir) return fail("Download failed: ", dir.error());
    fs::path local = *dir / sftp::last_path_component(path).value_or("download");
    auto session = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!session) return fail(session.error());
    if (auto r = sftp::download_file(session->client(), path, local); !r) return fail("Download failed: ", r.error());
    host.run_on_ui([&host, local] { clipboard_step(host, local); });
    return Json(nullptr);
}

}  // namespace

void register_sftp_transfer_commands(Dispatcher& d) {
    d.add("sftp_write_binary", write_binary);
    d.add("sftp_upload_path", upload_path);
    d.add("cancel_sftp_transfer", cancel_transfer);
    d.add("sftp_download", download);
    d.add("sftp_to_clipboard", to_clipboard);
}

}  // namespace pal
