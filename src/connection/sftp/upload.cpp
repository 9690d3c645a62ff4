#include "connection/sftp/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "connection/sftp/cancel.hpp"
#include "connection/sftp/channel_budget.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/fs.hpp"
#include "util/encoding.hpp"
#include "util/fd.hpp"
#include "util/fd_io.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"

namespace fs = std::filesystem;

namespace pal::sftp {
namespace {

// Up to 64 requests in flight per session, each as large as the server's limits allow
// (255 KiB from OpenSSH; 32 KiB from a server that names none).
constexpr std::size_t kWindow = 64;

constexpr std::string_view kCancelled = "Cancelled by user";
constexpr const char* kLogTarget = "palisandrix::sftp::transfer";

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

// Requests in flight on one session, shared by every transfer on it. A saved host's
// commands share one session: ten uploads with a window each would queue 640
// requests at the server, and the last would wait out its time limit behind the others.
class SessionWindow {
public:
    static std::shared_ptr<SessionWindow> of(const SftpSession& s) {
        struct Registry {
            std::mutex m;
            std::map<const SftpSession*, std::weak_ptr<SessionWindow>> all;
        };
        static auto* registry = new Registry;  // never destroyed: transfers may outlive static teardown
        std::lock_guard g(registry->m);
        auto& all = registry->all;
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

// How many bytes of requests one transfer keeps in flight. It starts where a link of
// 200 KB/s still answers the last request well within the 10 s request limit, and
// grows while answers come back quickly, so that a fast link with a long round trip
// is kept full; when answers slow down it falls back.
class InflightBudget {
public:
    explicit InflightBudget(std::size_t chunk) : chunk_(chunk) {}
    // Whether one more request fits beside `inflight` bytes (one always does).
    bool has_room(std::uint64_t inflight) const { return inflight == 0 || inflight + chunk_ <= bytes_; }
    void answered(std::chrono::steady_clock::duration waited) {
        if (waited < kQuick)
            bytes_ = std::min(bytes_ + chunk_, kMaxBytes);
        else if (waited > kSlow)
            bytes_ = std::max(bytes_ / 2, kMinBytes);
    }

private:
    static constexpr std::uint64_t kMinBytes = 2u << 20;
    static constexpr std::uint64_t kMaxBytes = 8u << 20;
    static constexpr auto kQuick = std::chrono::milliseconds(1000);
    static constexpr auto kSlow = std::chrono::milliseconds(2500);
    std::uint64_t chunk_;
    std::uint64_t bytes_ = kMinBytes;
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
    bool tail_sent = false;  // the requests after the last write went out (the close among them)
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
        std::chrono::steady_clock::time_point sent_at;
        std::future<SftpResult<void>> answer;
    };
    std::deque<Write> pending;
    auto window = SessionWindow::of(s);
    InflightBudget budget(chunk);
    std::uint64_t inflight = 0;
    StreamOutcome out;
    bool eof = false;
    while (!eof || !pending.empty()) {
        while (!eof && pending.size() < kWindow && budget.has_room(inflight)) {
            Slot slot = next_slot(*window, !pending.empty());
            if (!slot) break;
            // The file is read straight into the request packet.
            WriteRequest req = s.begin_write(h, out.sent, chunk);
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
            pending.push_back({std::move(slot), len, std::chrono::steady_clock::now(),
                               s.write_async(std::move(req), len)});
            out.sent += len;
            inflight += len;
            on_sent(out.sent);
            if (static_cast<std::size_t>(n) < chunk) eof = true;
        }
        if (eof && !out.tail_sent) {
            send_tail();
            out.tail_sent = true;
        }
        if (pending.empty()) break;
        auto r = pending.front().answer.get();
        budget.answered(std::chrono::steady_clock::now() - pending.front().sent_at);
        inflight -= pending.front().length;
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

// Puts the finished temporary file in place of `remote`. `sent`, when given, runs
// once an atomic replace is on its way, before its answer is awaited.
VoidResult swap_into_place(SftpClient& client, const std::string& temp, std::string_view remote,
                         const std::function<void()>& sent = {}) {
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

// The target's STAT and the exclusive create of the usual temporary name, sent
// together: a small file's upload is mostly round trips.
struct PendingCreate {
    std::string temp;
    std::future<SftpResult<Attrs>> target;
    std::future<SftpResult<Handle>> handle;
};

PendingCreate send_open(SftpSession& s, std::string_view remote) {
    PendingCreate o;
    o.temp = std::string(remote) + ".part";
    o.target = s.stat_async(remote);
    o.handle = s.open_async(o.temp, kOpenCreateNew);
    return o;
}

// What follows the last write on the same handle (a server takes those in order):
// the times, the flush, the size check and the close.
struct FinalRequests {
    std::optional<std::future<SftpResult<void>>> times_set, flushed;
    std::future<SftpResult<Attrs>> final_st;
    std::future<SftpResult<void>> closed;

    // `written` bytes went to the handle (the flush is given time to write them back).
    void send(SftpSession& s, const Handle& h, const std::optional<Attrs>& times, std::uint64_t written) {
        if (times) times_set = s.fsetstat_async(h, *times);
        if (s.has_fsync()) flushed = s.fsync_async(h, written);
        final_st = s.fstat_async(h);
        closed = s.close_async(h);
    }
    void wait() {
        if (closed.valid()) closed.wait();
    }
    // The answers, once every write has been answered: the file is complete and
    // `sent` bytes long, or the upload fails.
    VoidResult check(SftpSession& s, std::string_view remote, const std::string& temp, std::uint64_t sent) {
        // A time that cannot be set costs a transfer on the next sync, not this upload.
        if (times_set)
            if (auto r = times_set->get(); !r)
                log::warn(kLogTarget, "Could not set the modification time of {}: {}", remote, r.error().text);
        if (flushed)
            if (auto r = flushed->get(); !r) return fail(r.error().text);
        auto st = final_st.get();
        if (auto r = closed.get(); !r) return fail(r.error().text);
        if (!st) return fail(st.error().text);
        if (st->size.value_or(0) != sent) {
            (void)s.remove(temp);
            return fail(std::string("INTEGRITY FAILURE: Size mismatch"));
        }
        return {};
    }
};

// Hooks of a series of uploads (UploadSeries) into one upload.
struct SeriesHooks {
    std::function<void()> tail_sent;  // the close of the temporary file has gone out
    std::function<void()> swap_sent;  // the atomic replace has gone out
};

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
            (void)s.close(*handle);
            auto removed = s.remove(temp);
            // Still there: the second handle may hold it open; it goes once that is closed.
            if (early) early->abandon(!removed && removed.error().status != Status::NoSuchFile ? temp : std::string());
            return fail(sent.kind == StreamOutcome::Cancelled ? std::string(kCancelled) : sent.text);
        }
        case StreamOutcome::WriteFailed:
            if (!sent.tail_sent) s.close_nowait(*handle);
            if (early) early->abandon();
            return fail(sent.text);
    }
    if (auto r = tail.check(s, remote, temp, sent.sent); !r) return r;

    if (auto swapped = swap_into_place(client, temp, remote, hooks.swap_sent); !swapped) return swapped;
    return {};
}

}  // namespace

VoidResult upload_file_cancellable(SftpClient& client, const fs::path& local, std::string_view remote,
                                   const CancelToken& cancel, const std::optional<Attrs>& times) {
    return upload_one(client, local, remote, cancel, times, {});
}

VoidResult upload_file(SftpClient& client, const fs::path& local, std::string_view remote,
                       const std::optional<Attrs>& times) {
    return upload_file_cancellable(client, local, remote, CancelToken{}, times);
}

namespace {

// Further channels a series of uploads spreads the files it sends ahead over: each
// is a server process of its own, so their flushes overlap.
constexpr std::size_t kSpareChannels = 3;

bool same_file(const UploadSeries::Item& a, const UploadSeries::Item& b) {
    return a.local == b.local && a.remote == b.remote;
}

// Unchanged since it was sent ahead (its access time moved when it was read).
bool unchanged(const UploadSeries::Item& ahead, const UploadSeries::Item& now) {
    return now.times && ahead.times && ahead.times->mtime == now.times->mtime && ahead.size == now.size;
}

}  // namespace

// An upload of a series, sent ahead of its turn to its usual temporary name.
struct UploadSeries::SentAhead {
    Item item;
    std::shared_ptr<SftpSession> session;  // the channel it goes on
    UniqueFd fd;
    PendingCreate opening;
    // Once the create is answered and the data and tail are on their way:
    std::optional<Handle> handle;
    bool deferred = false;  // left to its turn, done the careful way (nothing of it is on the server)
    std::uint64_t bytes = 0;
    std::optional<std::future<SftpResult<void>>> write;
    FinalRequests tail;
};

UploadSeries::UploadSeries(SftpClient& client) : client_(client) {}

UploadSeries::~UploadSeries() {
    abandon();
    if (starting_.valid()) starting_.wait();
}

bool UploadSeries::can_go_ahead(const Item& item) const {
    const SftpSession& s = *client_.session;
    // Only an atomic replace lets the next file's data go out before this file's
    // swap is answered; only a file of one write is sent whole in one go.
    return item.times && item.size < s.max_write_size() && s.has_posix_rename();
}

void UploadSeries::use_spares() {
    if (starting_.valid() && starting_.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        spares_ = starting_.get();
    // A command waiting for a channel gets ours: files already on them finish there.
    if (!spares_.empty() && sftp_channel_awaited(client_.connection)) spares_.clear();
}

std::shared_ptr<SftpSession> UploadSeries::pick_session() {
    // The further channel with the fewest files ahead on it; the main one only
    // without them, since the swaps go there.
    if (spares_.empty()) return client_.session;
    auto load = [&](const std::shared_ptr<SftpSession>& s) {
        return std::count_if(ahead_.begin(), ahead_.end(), [&](const auto& a) { return a->session == s; });
    };
    return std::ranges::min(spares_, {}, [&](const SftpClient& c) { return load(c.session); }).session;
}

void UploadSeries::send_more_ahead(const Item& item, std::span<const Item> next) {
    const std::size_t want = std::min(next.size(), kMaxAhead);
    if (want == kMaxAhead && !spares_asked_ && client_.connection) {
        // A long run of small files: worth a few channels more, opened meanwhile.
        spares_asked_ = true;
        starting_ = std::async(std::launch::async, [conn = client_.connection] {
            std::vector<SftpClient> got;
            for (std::size_t i = 0; i < kSpareChannels; ++i) {
                auto c = start_spare_sftp_client(conn);
                if (!c) break;
                got.push_back(std::move(*c));
            }
            return got;
        });
    }
    use_spares();
    for (std::size_t j = ahead_.size(); j < want; ++j) {
        const Item& n = next[j];
        if (!can_go_ahead(n)) return;
        // A file swapped in before this one must not be put over its temporary name.
        const std::string temp = n.remote + ".part";
        if (temp == item.remote || std::any_of(next.begin(), next.begin() + static_cast<std::ptrdiff_t>(j),
                                               [&](const Item& e) { return e.remote == temp; }))
            return;
        auto fd = open_local_source(n.local);
        if (!fd) return;  // it fails again in its turn, with its own message
        auto a = std::make_unique<SentAhead>();
        a->item = n;
        a->session = pick_session();
        a->fd = std::move(*fd);
        a->opening = send_open(*a->session, n.remote);
        ahead_.push_back(std::move(a));
    }
}

void UploadSeries::send_bodies() {
    for (auto& a : ahead_)
        if (!a->handle && !a->deferred && a->opening.handle.valid() &&
            a->opening.handle.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            send_body(*a);
}

// Undoes what was sent ahead of `a`: closes its handle and removes its temporary file.
void UploadSeries::undo(SentAhead& a) {
    SftpSession& s = *a.session;
    if (!a.handle) {
        if (!a.opening.handle.valid()) return;
        a.opening.target.wait();
        auto h = a.opening.handle.get();
        if (!h) return;  // nothing was made
        (void)s.close(*h);
    } else if (a.tail.closed.valid()) {
        if (a.write) a.write->wait();
        a.tail.wait();
    } else {
        (void)s.close(*a.handle);
    }
    // Made by our exclusive create: nobody else's file.
    (void)s.remove(a.opening.temp);
}

// Sends the data and tail of `a` once its create is answered (waiting for that).
void UploadSeries::send_body(SentAhead& a) {
    if (a.handle || a.deferred) return;
    SftpSession& s = *a.session;
    const auto target = a.opening.target.get();
    auto handle = a.opening.handle.get();
    if (handle) a.handle = std::move(*handle);
    auto leave = [&] {
        undo(a);
        a.deferred = true;
        a.fd.reset();
    };
    // Anything but the usual case is left to its turn, done the careful way.
    if (!handle || (target && target->is_dir())) return leave();
    // Room for one byte more than expected shows a file that grew since.
    const std::size_t room = std::min<std::uint64_t>(a.item.size + 1, s.max_write_size());
    WriteRequest req = s.begin_write(*a.handle, 0, room);
    ssize_t n = read_full(a.fd.get(), req.data().data(), req.data().size());
    a.fd.reset();
    if (n < 0 || static_cast<std::size_t>(n) >= req.data().size()) return leave();  // unreadable, or grown
    a.bytes = static_cast<std::size_t>(n);
    if (n > 0) a.write = s.write_async(std::move(req), a.bytes);
    a.tail.send(s, *a.handle, a.item.times, a.bytes);
}

void UploadSeries::abandon(std::size_t from) {
    while (ahead_.size() > from) {
        auto a = std::move(ahead_.back());
        ahead_.pop_back();
        if (!a->deferred) undo(*a);
    }
}

VoidResult UploadSeries::upload(const Item& item, std::span<const Item> next) {
    std::unique_ptr<SentAhead> a;
    if (!ahead_.empty() && !same_file(ahead_.front()->item, item)) abandon();
    if (!ahead_.empty()) {
        a = std::move(ahead_.front());
        ahead_.pop_front();
        send_body(*a);
        if (a->deferred) {
            a.reset();
        } else if (!unchanged(a->item, item)) {
            undo(*a);
            a.reset();
        }
    }
    // What is ahead stays only as far as it is what comes next.
    std::size_t keep = 0;
    while (keep < ahead_.size() && keep < next.size() && same_file(ahead_[keep]->item, next[keep])) ++keep;
    abandon(keep);

    SeriesHooks hooks;
    hooks.tail_sent = [&] {
        send_more_ahead(item, next);
        send_bodies();
    };
    hooks.swap_sent = [&] { send_bodies(); };
    if (!a) return upload_one(client_, item.local, item.remote, CancelToken{}, item.times, hooks);

    // Sent ahead: its answers, then the swap, as an upload in its turn would.
    hooks.tail_sent();
    if (a->write)
        if (auto r = a->write->get(); !r) return fail(r.error().text);
    if (auto r = a->tail.check(*a->session, item.remote, a->opening.temp, a->bytes); !r) return r;
    if (auto swapped = swap_into_place(client_, a->opening.temp, item.remote, hooks.swap_sent); !swapped)
        return swapped;
    return {};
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
        std::chrono::steady_clock::time_point sent_at;
        std::future<SftpResult<std::vector<std::uint8_t>>> answer;
    };
    const std::uint32_t chunk = s.max_read_size();
    std::deque<Read> pending;
    auto window = SessionWindow::of(s);
    InflightBudget budget(chunk);
    std::uint64_t inflight = 0;
    std::uint64_t next = 0;
    bool eof = false;
    auto fail_drained = [&](std::string text) {
        drain(pending);
        return fail(std::move(text));
    };
    auto send_read = [&](std::uint64_t offset, std::uint32_t length, Slot slot) {
        pending.push_back(
            {offset, length, std::move(slot), std::chrono::steady_clock::now(), s.read_async(*handle, offset, length)});
        inflight += length;
    };
    for (;;) {
        while (!eof && pending.size() < kWindow && budget.has_room(inflight)) {
            Slot slot = next_slot(*window, !pending.empty());
            if (!slot) break;
            send_read(next, chunk, std::move(slot));
            next += chunk;
        }
        if (pending.empty()) break;
        Read rd = std::move(pending.front());
        pending.pop_front();
        auto data = rd.answer.get();
        inflight -= rd.length;
        budget.answered(std::chrono::steady_clock::now() - rd.sent_at);
        if (!data) return fail_drained(data.error().text);
        if (data->empty()) {
            eof = true;  // reads past the end answer EOF as well; they drain below
            continue;
        }
        if (!pwrite_all(temp.fd(), data->data(), data->size(), rd.offset))
            return fail_drained(errno_text(errno));
        // A short answer before the end: ask again for the rest of that range.
        if (data->size() < rd.length) {
            send_read(rd.offset + data->size(), static_cast<std::uint32_t>(rd.length - data->size()),
                      std::move(rd.slot));
        }
    }
    // Replacing an older copy: make the new one durable before it takes the name.
    if (!temp.commit(replacing)) return fail(errno_text(errno));
    return {};
}

}  // namespace pal::sftp
