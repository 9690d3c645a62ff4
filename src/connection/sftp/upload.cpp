#include "connection/sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "connection/sftp/cancel.hpp"
#include "connection/sftp/channel_budget.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/fs.hpp"
#include "connection/sftp/request_window.hpp"
#include "connection/sftp/upload_parts.hpp"
#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal::sftp {
namespace {

constexpr std::string_view kCancelled = "Cancelled by user";
constexpr const char* kLogTarget = "palisandrix::sftp::transfer";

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
        name = std::string(base) + std::string(suffix) + "-" + random_hex(4);
    return name;
}

}  // namespace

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

namespace {

struct StreamOutcome {
    std::uint64_t sent = 0;
    enum { Done, Cancelled, LocalFailed, WriteFailed } kind = Done;
    std::string text;
    bool tail_sent = false;  // the requests after the last write went out (the close among them)
    // WriteFailed: the failure and where the write it answered began.
    SftpError error;
    std::uint64_t failed_at = 0;
};

// Streams the open local file into the remote handle with a window of writes in
// flight; the cancel check comes before each chunk is sent. Once the last chunk is
// sent, `send_tail` sends what follows it, before the last answers are awaited.
// `on_sent` hears the bytes sent so far after each write.
template <class SendTail, class OnSent>
StreamOutcome stream_up(SftpSession& s, const Handle& h, int fd, const CancelToken& cancel, SendTail&& send_tail,
                        OnSent&& on_sent) {
    const std::size_t chunk = s.max_write_size();
    struct Write {
        Slot slot;
        std::size_t length;
        std::future<SftpResult<void>> answer;
    };
    std::deque<Write> pending;
    SessionWindow& window = s.request_window();
    InflightBudget budget(chunk);
    std::uint64_t inflight = 0;
    StreamOutcome out;
    bool eof = false;
    while (!eof || !pending.empty()) {
        while (!eof && pending.size() < kWindow && budget.has_room(inflight)) {
            Slot slot = next_slot(window, !pending.empty());
            if (!slot) break;
            // The file is read straight into the request packet.
            const std::size_t size = budget.request_size();
            WriteRequest req = s.begin_write(h, out.sent, size);
            ssize_t n = read_full(fd, req.data().data(), req.data().size());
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
            const auto len = static_cast<std::size_t>(n);
            budget.sent(std::chrono::steady_clock::now());
            pending.push_back({std::move(slot), len, s.write_async(std::move(req), len)});
            out.sent += len;
            inflight += len;
            on_sent(out.sent);
            if (len < size) eof = true;
        }
        if (eof && !out.tail_sent) {
            send_tail();
            out.tail_sent = true;
        }
        if (pending.empty()) break;
        auto r = pending.front().answer.get();
        budget.answered(pending.front().length, std::chrono::steady_clock::now());
        inflight -= pending.front().length;
        const std::uint64_t began_at = out.sent - inflight - pending.front().length;
        pending.pop_front();
        if (!r) {
            out.kind = StreamOutcome::WriteFailed;
            out.text = r.error().text;
            out.error = r.error();
            out.failed_at = began_at;
            drain(pending);
            return out;
        }
    }
    return out;
}

// Flushes what an upload has already written from a second SFTP channel while the
// writes go on. The server answers one request at a time per channel, so a flush on
// the writing handle would stall the writes behind it; from another channel the disk
// writes back during the upload and the final fsync on the writing handle (the one
// that counts) has only the tail left. Best effort: no free channel, a refusal or a
// slow answer only ends the early flushes, and so does a command waiting for a channel.
class EarlyFlush {
public:
    // Files this large or larger are worth a channel of their own.
    static constexpr std::uint64_t kMinSize = 64u << 20;

    // Opens `temp` read-only on a channel of its own, in the background; `temp` must
    // be the file our exclusive create made, never a user's.
    EarlyFlush(const SftpClient& client, const std::string& temp) {
        if (!client.connection) return;
        setup_ = std::async(std::launch::async, [conn = client.connection, temp]() -> std::optional<FlushChannel> {
            auto c = start_spare_sftp_client(conn);
            if (!c) return std::nullopt;
            auto h = c->session->open(temp, kOpenReadOnly);
            if (!h) return std::nullopt;
            return FlushChannel{std::move(*c), std::move(*h)};
        });
    }
    EarlyFlush(const EarlyFlush&) = delete;
    EarlyFlush& operator=(const EarlyFlush&) = delete;
    ~EarlyFlush() { close(); }

    // `bytes` are on their way: flush once enough came since the last flush.
    void sent(std::uint64_t bytes) {
        if (setup_.valid()) {
            if (setup_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            side_ = setup_.get();
        }
        if (!side_) return;
        // A command waiting for a channel gets this one.
        if (sftp_channel_awaited(side_->client.connection)) return begin_close();
        if (flush_.valid()) {
            if (flush_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
            if (!flush_.get()) return begin_close();
        }
        if (bytes - flushed_at_ < kEvery) return;
        flush_ = side_->client.session->fsync_async(side_->handle);
        flushed_at_ = bytes;
    }
    // Starts closing the second handle and channel (nothing more is flushed from here).
    void begin_close() {
        if (closing_.valid() || (!setup_.valid() && !side_)) return;
        closing_ = std::async(std::launch::async,
                              [setup = std::move(setup_), side = std::exchange(side_, std::nullopt)]() mutable {
                                  finish(std::move(setup), std::move(side));
                              });
    }
    // Closes them and waits until the handle is closed: a server may refuse to rename
    // or remove a file still open.
    void close() {
        if (closing_.valid()) return closing_.get();
        auto side = std::exchange(side_, std::nullopt);
        finish(std::move(setup_), std::move(side));
    }
    // Lets them go without waiting: on a slow link the set-up alone may take half a
    // minute, and a cancel or failure must answer now. A thread of its own closes the
    // handle once it is open, then removes `leftover` where given: the temporary file
    // that a server which keeps open files from removal would not let go meanwhile.
    void abandon(std::string leftover = {}) {
        std::thread([setup = std::move(setup_), side = std::exchange(side_, std::nullopt),
                     closing = std::move(closing_), leftover = std::move(leftover)]() mutable {
            if (closing.valid()) return closing.get();
            if (setup.valid()) side = setup.get();
            if (!side) return;
            (void)side->client.session->close(side->handle);
            if (!leftover.empty()) (void)side->client.session->remove(leftover);
        }).detach();
    }

private:
    static constexpr std::uint64_t kEvery = 32u << 20;
    struct FlushChannel {
        SftpClient client;
        Handle handle;
    };
    // Waits for the set-up, closes the handle, then ends the channel with `side`.
    static void finish(std::future<std::optional<FlushChannel>> setup, std::optional<FlushChannel> side) {
        if (setup.valid()) side = setup.get();
        if (side) (void)side->client.session->close(side->handle);
    }
    std::future<std::optional<FlushChannel>> setup_;
    std::optional<FlushChannel> side_;
    std::future<SftpResult<void>> flush_;
    std::uint64_t flushed_at_ = 0;
    std::future<void> closing_;
};

}  // namespace

VoidResult swap_into_place(SftpClient& client, const std::string& temp, std::string_view remote,
                           const std::function<void()>& sent) {
    SftpSession& s = *client.session;
    if (s.has_posix_rename()) {
        // One atomic replace: the target is never missing and no backup name is needed.
        auto pending = s.posix_rename_async(temp, remote);
        if (sent) sent();
        auto r = pending.get();
        if (r) return {};
        return fail("Rename failed (rolled back): " + r.error().text);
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
    if (!moved_aside || s.rename(backup, remote)) return fail("Rename failed (rolled back): " + r.error().text);
    return fail("Rename failed (the old file is kept as " + backup + "): " + r.error().text);
}

PendingCreate send_open(SftpSession& s, std::string_view remote) {
    PendingCreate o;
    o.temp = std::string(remote) + ".part";
    o.target = s.stat_async(remote);
    o.handle = s.open_async(o.temp, kOpenCreateNew);
    return o;
}

VoidResult FinalRequests::check(SftpSession& s, std::string_view remote, const std::string& temp,
                                 std::uint64_t sent) {
    // A time that cannot be set costs a transfer on the next sync, not this upload.
    if (times_set)
        if (auto r = times_set->get(); !r)
            log::warn(kLogTarget, "Could not set the modification time of {}: {}", remote, r.error().text);
    std::optional<SftpError> failed;
    if (flushed)
        if (auto r = flushed->get(); !r) failed = r.error();
    // The close is awaited before the removal (its answer comes last of them): some
    // servers keep an open file from removal.
    if (!failed || can_clean_up_after(s, *failed)) {
        auto st = final_st.get();
        auto r = closed.get();
        if (!failed && !r) failed = r.error();
        if (!failed && !st) failed = st.error();
        if (!failed && st->size.value_or(0) != sent) {
            (void)s.remove(temp);
            return fail(std::string("INTEGRITY FAILURE: Size mismatch"));
        }
    }
    if (!failed) return {};
    if (can_clean_up_after(s, *failed)) (void)discard_temp(s, temp);
    return fail(failed->text);
}

VoidResult upload_one(SftpClient& client, const fs::path& local, std::string_view remote, const CancelToken& cancel,
                      const std::optional<Attrs>& times, const SeriesHooks& hooks) {
    SftpSession& s = *client.session;
    auto fd = open_local_source(local);
    if (!fd) return fail(fd.error());
    if (cancel.cancelled()) return fail(std::string(kCancelled));

    PendingCreate opening = send_open(s, remote);
    const auto target = opening.target.get();
    auto handle = opening.handle.get();
    const std::string& usual_temp = opening.temp;

    // Moving a folder aside to put a file in its place is never what the user meant.
    if (target && target->is_dir()) {
        if (handle) {  // ours, made a moment ago
            (void)s.close(*handle);
            (void)s.remove(usual_temp);
        }
        return fail("Cannot upload onto a folder: " + std::string(remote) + " is a folder");
    }

    std::string temp = usual_temp;
    if (!handle) {
        // The name is taken, or the folder is missing: the careful way.
        if (auto slash = remote.rfind('/'); slash != std::string_view::npos && slash > 0)
            (void)create_remote_dir_all(client, remote.substr(0, slash));  // a missing parent shows in the open
        temp = free_remote_name(s, remote, ".part", Taken::IfSeen);
        if (cancel.cancelled()) return fail(std::string(kCancelled));
        // Exclusive create: a name that turned up since the check is left alone.
        handle = s.open(temp, kOpenCreateNew);
        if (!handle) return fail("Failed to create temp file " + temp + ": " + handle.error().text);
    }

    struct stat st{};
    const std::uint64_t size = ::fstat(fd->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::optional<EarlyFlush> early;
    if (s.has_fsync() && size >= EarlyFlush::kMinSize) early.emplace(client, temp);
    FinalRequests tail;
    auto send_tail = [&] {
        tail.send(s, *handle, times, size);
        if (early) early->begin_close();  // closes while the final flush runs
        if (hooks.tail_sent) hooks.tail_sent();
    };
    auto on_sent = [&](std::uint64_t bytes) {
        if (early) early->sent(bytes);
    };
    auto sent = stream_up(s, *handle, fd->get(), cancel, send_tail, on_sent);
    switch (sent.kind) {
        case StreamOutcome::Done:
            if (early) early->close();
            break;
        case StreamOutcome::Cancelled:
        case StreamOutcome::LocalFailed: {
            auto removed = discard_temp(s, temp, &*handle);
            // Still there: the second handle may hold it open; it goes once that is closed.
            if (early) early->abandon(!removed && removed.error().status != Status::NoSuchFile ? temp : std::string());
            return fail(sent.kind == StreamOutcome::Cancelled ? std::string(kCancelled) : sent.text);
        }
        case StreamOutcome::WriteFailed: {
            const std::string why =
                write_failure_text(s, remote, sent.error, size > sent.failed_at ? size - sent.failed_at : 0);
            if (!can_clean_up_after(s, sent.error)) {
                if (!sent.tail_sent) s.close_nowait(*handle);
                if (early) early->abandon();
                return fail(why);
            }
            if (sent.tail_sent) tail.wait();  // its close is among them
            auto removed = discard_temp(s, temp, sent.tail_sent ? nullptr : &*handle);
            if (early) early->abandon(!removed && removed.error().status != Status::NoSuchFile ? temp : std::string());
            return fail(why);
        }
    }
    if (auto r = tail.check(s, remote, temp, sent.sent); !r) return r;

    if (auto swapped = swap_into_place(client, temp, remote, hooks.swap_sent); !swapped) return swapped;
    return {};
}

VoidResult upload_file_cancellable(SftpClient& client, const fs::path& local, std::string_view remote,
                                   const CancelToken& cancel, const std::optional<Attrs>& times) {
    return upload_one(client, local, remote, cancel, times, {});
}

VoidResult upload_file(SftpClient& client, const fs::path& local, std::string_view remote,
                       const std::optional<Attrs>& times) {
    return upload_file_cancellable(client, local, remote, CancelToken{}, times);
}

}  // namespace pal::sftp
