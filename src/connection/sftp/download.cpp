/*
 * Copies one remote file to local disk with several SFTP reads under way at once, so that not
 * every chunk pays a full round trip. The data goes into a temporary file beside the target and
 * takes the target's name only when complete, so a failed transfer leaves an earlier copy as it
 * was. One loop sends reads while the window and the byte budget have room, then takes the oldest
 * answer and writes it at its own offset.
 */
#include "connection/sftp/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "connection/sftp/client.hpp"
#include "connection/sftp/request_window.hpp"
#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal::sftp {

namespace {

// The file a download replaces: what a link names, so the user's link stays a link.
fs::path download_target(const fs::path& local) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(local, ec))) {
        auto real = fs::canonical(local, ec);
        if (!ec) return real;
    }
    return local;
}

// path_ is non-empty only while there is a file to remove, so an early return unlinks the partial
// file and a committed one stays.
class LocalTemp {
public:
    explicit LocalTemp(fs::path target) : target_(std::move(target)) {}
    ~LocalTemp() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A new file beside the target, never one that was there.
    bool create() {
        // The same folder keeps the later rename within one filesystem; a bare name such as
        // "a.txt" has no parent, hence ".".
        fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
        for (int i = 0; i < 4; ++i) {
            fs::path p = dir / ("." + target_.filename().string() + "." + random_hex(4) + ".part");
            fd_.reset(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd_) {
                path_ = p;
                return true;
            }
            // Only a name collision is worth another random name; the caller reports errno for the
            // rest.
            if (errno != EEXIST) return false;
        }
        return false;
    }
    int fd() const { return fd_.get(); }
    // Renames the finished file over the target; false with errno on failure.
    bool commit(bool durable) {
        if (durable && ::fdatasync(fd_.get()) != 0) return false;
        // release() gives up ownership first, so the descriptor is not closed twice; close can
        // still report a failed write.
        if (::close(fd_.release()) != 0) return false;
        if (::rename(path_.c_str(), target_.c_str()) != 0) return false;
        path_.clear();
        return true;
    }

private:
    fs::path target_;
    fs::path path_;
    UniqueFd fd_;
};

}  // namespace

VoidResult download_file(SftpClient& client, std::string_view remote, const fs::path& local) {
    SftpSession& s = *client.session;
    auto handle = s.open(remote, kOpenReadOnly);
    if (!handle) return fail("Failed to open remote file: " + handle.error().text);
    struct Release {
        SftpSession& s;
        const Handle& h;
        ~Release() { (void)s.close(h); }
    } release{s, *handle};

    fs::path target = download_target(local);
    std::error_code ec;
    auto target_status = fs::status(target, ec);
    // Checked up front, since the rename onto a folder would fail only after the whole transfer.
    if (fs::is_directory(target_status)) return fail("Failed to create local file: " + errno_text(EISDIR));
    bool replacing = fs::exists(target_status);

    LocalTemp temp(target);
    if (!temp.create()) return fail("Failed to create local file: " + errno_text(errno));

    struct Read {
        std::uint64_t offset;
        std::uint32_t length;
        Slot slot;
        std::future<SftpResult<std::vector<std::uint8_t>>> answer;
    };
    const std::uint32_t chunk = s.max_read_size();
    std::deque<Read> pending;
    SessionWindow& window = s.request_window();
    InflightBudget budget(chunk);
    std::uint64_t inflight = 0;
    // Offset of the next new read; rests of short answers do not move it.
    std::uint64_t next = 0;
    bool eof = false;
    auto fail_drained = [&](std::string text) {
        drain(pending);
        return fail(std::move(text));
    };
    auto send_read = [&](std::uint64_t offset, std::uint32_t length, Slot slot) {
        budget.sent(std::chrono::steady_clock::now());
        pending.push_back({offset, length, std::move(slot), s.read_async(*handle, offset, length)});
        inflight += length;
    };
    for (;;) {
        while (!eof && pending.size() < kWindow && budget.has_room(inflight)) {
            Slot slot = next_slot(window, !pending.empty());
            if (!slot) break;
            const auto size = static_cast<std::uint32_t>(budget.request_size());
            send_read(next, size, std::move(slot));
            next += size;
        }
        if (pending.empty()) break;
        Read rd = std::move(pending.front());
        pending.pop_front();
        auto data = rd.answer.get();
        // Takes off the full length asked for, as send_read added it, however much arrived.
        inflight -= rd.length;
        budget.answered(data ? data->size() : 0, std::chrono::steady_clock::now());
        if (!data) return fail_drained(data.error().text);
        if (data->empty()) {
            eof = true;  // reads past the end answer EOF as well; they drain below
            continue;
        }
        // The error text is built before fail_drained runs, so draining cannot change errno.
        if (!pwrite_all(temp.fd(), data->data(), data->size(), rd.offset))
            return fail_drained(errno_text(errno));
        // A short answer before the end: ask again for the rest of that range.
        if (data->size() < rd.length) {
            // With 32768-byte reads and a 70000-byte file, the read at 65536 brings 4464 bytes;
            // the remaining 28304 are asked for at 70000, and that empty answer sets eof.
            send_read(rd.offset + data->size(), static_cast<std::uint32_t>(rd.length - data->size()),
                      std::move(rd.slot));
        }
    }
    // Replacing an older copy: make the new one durable before it takes the name.
    if (!temp.commit(replacing)) return fail(errno_text(errno));
    return {};
}

}  // namespace pal::sftp
