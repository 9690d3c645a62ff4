#include "connection/sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "connection/sftp/cancel.hpp"
#include "connection/sftp/fs.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal::sftp {
namespace {

// Like OpenSSH's client: up to 64 requests of 32 KiB in flight, cut to the server's limits.
constexpr std::size_t kChunk = 32768;
constexpr std::size_t kWindow = 64;

constexpr std::string_view kCancelled = "Cancelled by user";

std::string random_suffix() {
    std::uint8_t b[4];
    random_bytes(b);
    return hex_encode(b);
}

// How sure a free name must be. The temporary file is opened exclusively, so only a
// name seen to exist is taken; a backup is made by RENAME, which some servers let
// replace, so there only a clear "no such file" counts as free.
enum class Taken { IfSeen, UnlessMissing };

bool remote_taken(SftpSession& s, std::string_view path, Taken rule) {
    auto r = s.lstat(path);
    if (r) return true;
    return rule == Taken::UnlessMissing && r.error().status != Status::NoSuchFile;
}

// `base` + `suffix` when nothing has that name, else a name of our own beside it, so a
// file the user keeps under that name is never truncated, replaced or removed.
std::string free_remote_name(SftpSession& s, std::string_view base, std::string_view suffix, Taken rule) {
    std::string name = std::string(base) + std::string(suffix);
    for (int i = 0; i < 4 && remote_taken(s, name, rule); ++i)
        name = std::string(base) + std::string(suffix) + "-" + random_suffix();
    return name;
}

// read(2) until `buf` is full or the file ends; -1 with errno on failure.
ssize_t read_full(int fd, std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, buf + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool pwrite_full(int fd, const std::uint8_t* data, std::size_t len, std::uint64_t offset) {
    while (len > 0) {
        ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Requests in flight on one session, shared by every transfer on it. A saved host's
// commands share one session: ten uploads with a window each would queue 640
// requests at the server, and the last would wait out its time limit behind the others.
class SessionWindow {
public:
    static std::shared_ptr<SessionWindow> of(const SftpSession& s) {
        static std::mutex m;
        static std::map<const SftpSession*, std::weak_ptr<SessionWindow>> all;
        std::lock_guard g(m);
        std::erase_if(all, [](const auto& e) { return e.second.expired(); });
        auto& entry = all[&s];
        auto w = entry.lock();
        if (!w) entry = w = std::make_shared<SessionWindow>();
        return w;
    }
    bool try_take() {
        std::lock_guard g(m_);
        if (free_ == 0) return false;
        --free_;
        return true;
    }
    void take() {
        std::unique_lock g(m_);
        cv_.wait(g, [&] { return free_ > 0; });
        --free_;
    }
    void give() {
        {
            std::lock_guard g(m_);
            ++free_;
        }
        cv_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t free_ = kWindow;
};

// One slot of a SessionWindow, given back when this goes.
class Slot {
public:
    Slot() = default;
    explicit Slot(SessionWindow* w) : w_(w) {}
    Slot(Slot&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
        if (this != &o) {
            if (w_) w_->give();
            w_ = std::exchange(o.w_, nullptr);
        }
        return *this;
    }
    ~Slot() {
        if (w_) w_->give();
    }
    explicit operator bool() const { return w_ != nullptr; }

private:
    SessionWindow* w_ = nullptr;
};

// A slot for the next request. With answers of its own still to take, a transfer
// takes one of those rather than wait (waiting then could hold every slot at once);
// with none it waits for another transfer to give one back.
Slot next_slot(SessionWindow& w, bool have_pending) {
    if (w.try_take()) return Slot(&w);
    if (have_pending) return Slot();
    w.take();
    return Slot(&w);
}

// Opens the local source of an upload. Only a regular file (a link counts as what it
// names): a FIFO would block the upload for ever and a device would never end.
Result<UniqueFd> open_local_source(const fs::path& local) {
    UniqueFd fd(::open(local.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail("Failed to read local: " + errno_text(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return fail("Failed to read local: " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("Failed to read local: " + local.string() + " is not a regular file");
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
}

template <class P>
void drain(std::deque<P>& pending) {
    for (auto& p : pending) p.answer.wait();
    pending.clear();
}

struct StreamOutcome {
    std::uint64_t sent = 0;
    enum { Done, Cancelled, LocalFailed, WriteFailed } kind = Done;
    std::string text;
};

// Streams the open local file into the remote handle with a window of writes in
// flight; the cancel check comes before each chunk is sent.
StreamOutcome stream_up(SftpSession& s, const Handle& h, int fd, const CancelToken& cancel) {
    const std::size_t chunk = std::clamp<std::size_t>(s.max_write_size(), 1, kChunk);
    // write_async copies the bytes into its request, so one buffer serves every chunk.
    std::vector<std::uint8_t> buf(chunk);
    struct Write {
        Slot slot;
        std::future<SftpResult<void>> answer;
    };
    std::deque<Write> pending;
    auto window = SessionWindow::of(s);
    StreamOutcome out;
    bool eof = false;
    while (!eof || !pending.empty()) {
        while (!eof && pending.size() < kWindow) {
            Slot slot = next_slot(*window, !pending.empty());
            if (!slot) break;
            ssize_t n = read_full(fd, buf.data(), chunk);
            if (n < 0) {
                out.kind = StreamOutcome::LocalFailed;
                out.text = "Failed to read local: " + errno_text(errno);
                drain(pending);
                return out;
            }
            if (n == 0) {
                eof = true;
                break;
            }
            if (cancel.cancelled()) {
                out.kind = StreamOutcome::Cancelled;
                drain(pending);
                return out;
            }
            pending.push_back(
                {std::move(slot), s.write_async(h, out.sent, std::span(buf.data(), static_cast<std::size_t>(n)))});
            out.sent += static_cast<std::uint64_t>(n);
            if (static_cast<std::size_t>(n) < chunk) eof = true;
        }
        if (pending.empty()) break;
        auto r = pending.front().answer.get();
        pending.pop_front();
        if (!r) {
            out.kind = StreamOutcome::WriteFailed;
            out.text = r.error().text;
            drain(pending);
            return out;
        }
    }
    return out;
}

struct SwapOutcome {
    bool ok = true;
    std::string text;
};

// Puts the finished temporary file in place of `remote`.
SwapOutcome swap_into_place(SftpClient& client, const std::string& temp, std::string_view remote) {
    SftpSession& s = *client.session;
    if (s.has_posix_rename()) {
        // One atomic replace: the target is never missing and no backup name is needed.
        auto r = s.posix_rename(temp, remote);
        if (r) return {};
        return {false, "Rename failed (rolled back): " + r.error().text};
    }
    // Plain RENAME never replaces, so the old target waits under a backup name.
    std::string backup;
    bool moved_aside = false;
    if (s.stat(remote)) {
        backup = free_remote_name(s, remote, ".bak", Taken::UnlessMissing);
        moved_aside = static_cast<bool>(s.rename(remote, backup));
    }
    auto r = s.rename(temp, remote);
    if (r) {
        if (moved_aside) (void)s.remove(backup);
        return {};
    }
    if (!moved_aside || s.rename(backup, remote)) return {false, "Rename failed (rolled back): " + r.error().text};
    return {false, "Rename failed (the old file is kept as " + backup + "): " + r.error().text};
}

}  // namespace

VoidResult upload_file_cancellable(SftpClient& client, const fs::path& local, std::string_view remote,
                                   const CancelToken& cancel) {
    SftpSession& s = *client.session;
    auto fd = open_local_source(local);
    if (!fd) return fail(fd.error());
    if (cancel.cancelled()) return fail(std::string(kCancelled));

    // Moving a folder aside to put a file in its place is never what the user meant.
    if (auto st = s.stat(remote); st && st->is_dir())
        return fail("Cannot upload onto a folder: " + std::string(remote) + " is a folder");

    if (auto slash = remote.rfind('/'); slash != std::string_view::npos && slash > 0)
        (void)create_remote_dir_all(client, remote.substr(0, slash));  // a missing parent shows in the open

    std::string temp = free_remote_name(s, remote, ".part", Taken::IfSeen);
    if (cancel.cancelled()) return fail(std::string(kCancelled));
    // Exclusive create: a name that turned up since the check is left alone.
    auto handle = s.open(temp, kOpenCreateNew);
    if (!handle) return fail("Failed to create temp file " + temp + ": " + handle.error().text);

    auto sent = stream_up(s, *handle, fd->get(), cancel);
    switch (sent.kind) {
        case StreamOutcome::Done: break;
        case StreamOutcome::Cancelled:
        case StreamOutcome::LocalFailed:
            (void)s.close(*handle);
            (void)s.remove(temp);
            return fail(sent.kind == StreamOutcome::Cancelled ? std::string(kCancelled) : sent.text);
        case StreamOutcome::WriteFailed:
            s.close_nowait(*handle);
            return fail(sent.text);
    }

    if (s.has_fsync()) {
        if (auto r = s.fsync(*handle); !r) {
            s.close_nowait(*handle);
            return fail(r.error().text);
        }
    }
    if (auto r = s.close(*handle); !r) return fail(r.error().text);

    auto st = s.stat(temp);
    if (!st) return fail(st.error().text);
    if (st->size.value_or(0) != sent.sent) {
        (void)s.remove(temp);
        return fail(std::string("INTEGRITY FAILURE: Size mismatch"));
    }

    auto swapped = swap_into_place(client, temp, remote);
    if (!swapped.ok) return fail(swapped.text);
    return {};
}

VoidResult upload_file(SftpClient& client, const fs::path& local, std::string_view remote) {
    return upload_file_cancellable(client, local, remote, CancelToken{});
}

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

class LocalTemp {
public:
    explicit LocalTemp(fs::path target) : target_(std::move(target)) {}
    ~LocalTemp() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A new file beside the target, never one that was there.
    bool create() {
        fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
        for (int i = 0; i < 4; ++i) {
            fs::path p = dir / ("." + target_.filename().string() + "." + random_suffix() + ".part");
            fd_.reset(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd_) {
                path_ = p;
                return true;
            }
            if (errno != EEXIST) return false;
        }
        return false;
    }
    int fd() const { return fd_.get(); }
    // Renames the finished file over the target; false with errno on failure.
    bool commit(bool durable) {
        if (durable && ::fdatasync(fd_.get()) != 0) return false;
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
    const std::uint32_t chunk = std::clamp<std::uint32_t>(s.max_read_size(), 1, kChunk);
    std::deque<Read> pending;
    auto window = SessionWindow::of(s);
    std::uint64_t next = 0;
    bool eof = false;
    auto fail_drained = [&](std::string text) {
        drain(pending);
        return fail(std::move(text));
    };
    for (;;) {
        while (!eof && pending.size() < kWindow) {
            Slot slot = next_slot(*window, !pending.empty());
            if (!slot) break;
            pending.push_back({next, chunk, std::move(slot), s.read_async(*handle, next, chunk)});
            next += chunk;
        }
        if (pending.empty()) break;
        Read rd = std::move(pending.front());
        pending.pop_front();
        auto data = rd.answer.get();
        if (!data) return fail_drained(data.error().text);
        if (data->empty()) {
            eof = true;  // reads past the end answer EOF as well; they drain below
            continue;
        }
        if (!pwrite_full(temp.fd(), data->data(), data->size(), rd.offset))
            return fail_drained(errno_text(errno));
        // A short answer before the end: ask again for the rest of that range.
        if (data->size() < rd.length) {
            auto off = rd.offset + data->size();
            auto len = static_cast<std::uint32_t>(rd.length - data->size());
            pending.push_back({off, len, std::move(rd.slot), s.read_async(*handle, off, len)});
        }
    }
    // Replacing an older copy: make the new one durable before it takes the name.
    if (!temp.commit(replacing)) return fail(errno_text(errno));
    return {};
}

}  // namespace pal::sftp
