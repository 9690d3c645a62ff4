#include "connection/sftp/session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "connection/sftp/deadlines.hpp"
#include "connection/sftp/protocol.hpp"
#include "connection/sftp/replies.hpp"
#include "connection/sftp/request_window.hpp"
#include "connection/ssh_channel.hpp"

namespace pal::sftp {

using namespace proto;
using clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kProtocolVersion = 3;
// Our own cap on one read or write when the server names none: OpenSSH's size.
constexpr std::uint64_t kOwnTransferCap = 256 * 1024;
// Room for the fields around the data of a READ answer or a WRITE request.
constexpr std::uint64_t kPacketOverhead = 1024;
// No answer we ask for comes near this; a larger length means a broken stream.
constexpr std::size_t kMaxIncomingPacket = 1024 * 1024 + kPacketOverhead;
// The reader asks the channel for this much at a time.
constexpr std::size_t kReadSpan = 256 * 1024;
// The reader looks at its stop flag at least this often.
constexpr auto kReaderTick = std::chrono::milliseconds(500);
// READDIR requests kept in flight while listing one folder.
constexpr int kReaddirWindow = 4;
// The most extra time a flush gets for the bytes its disk must take. The early flushes
// of a large upload leave the final one only the tail; a server still silent after this
// is hung, and every request of the host sent behind the flush waits for it.
constexpr std::chrono::milliseconds kFlushExtraCeiling = std::chrono::minutes(5);
// READDIR answers in a row that bring no names before the listing gives up.
constexpr int kMaxEmptyBatches = 64;

// Called exactly once per request: with an error, or with the answer's type and a
// reader positioned after the id (valid only during the call).
using Callback = std::function<void(const SftpError* error, std::uint8_t type, PacketReader* body)>;

// Starts a request packet; the id is filled in when it is sent.
PacketBuilder request(std::uint8_t type, std::size_t reserve = 64) {
    PacketBuilder b(type, reserve);
    b.u32(0);
    return b;
}

// What the reader thread shares with the session and its callers.
struct Core {
    Core(std::shared_ptr<connection::SshChannel> ch, std::chrono::milliseconds t)
        : channel(std::move(ch)), timeout(t), deadlines(t) {}

    const std::shared_ptr<connection::SshChannel> channel;
    const std::chrono::milliseconds timeout;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};

    std::mutex m;
    std::unordered_map<std::uint32_t, Callback> pending;
    RequestDeadlines deadlines;  // of the pending requests that are queued on the channel
    std::uint32_t next_id = 1;
    bool dead = false;
    SftpError dead_error;

    // The VERSION answer (it carries no id).
    std::promise<SftpResult<void>> version_promise;
    bool version_done = false;  // guarded by m
    std::vector<std::pair<std::string, std::string>> extensions;  // written before version_promise is set

    void send(PacketBuilder pkt, Callback cb, bool may_block = true) {
        send(std::move(pkt).finish(), std::move(cb), may_block);
    }
    // A finished packet whose id field is still to be filled in. Once it is on the
    // wire, the server may be silent for the session's time-out (plus `extra` for a
    // request known to be slow) before it fails; the time it waits in our queue or
    // behind the channel's back-pressure does not count.
    void send(std::vector<std::uint8_t> bytes, Callback cb, bool may_block = true,
              std::chrono::milliseconds extra = {}) {
        std::uint32_t id;
        {
            std::unique_lock g(m);
            if (dead) {
                SftpError e = dead_error;
                g.unlock();
                cb(&e, 0, nullptr);
                return;
            }
            do id = next_id++;
            while (id == 0 || pending.contains(id));
            pending.emplace(id, std::move(cb));
        }
        put_u32(bytes.data() + kLengthField + 1, id);
        sent.fetch_add(1, std::memory_order_relaxed);
        auto end = channel->write_tracked(std::move(bytes), may_block);
        if (!end) {
            finish(id, transport_error(Status::ConnectionLost));
            return;
        }
        std::lock_guard g(m);
        if (pending.contains(id)) deadlines.placed(id, *end, extra);
    }

    // Completes `id` with an error, unless its answer came first.
    void finish(std::uint32_t id, const SftpError& e) {
        Callback cb;
        {
            std::lock_guard g(m);
            auto it = pending.find(id);
            if (it == pending.end()) return;
            cb = std::move(it->second);
            pending.erase(it);
            deadlines.forget(id);
        }
        cb(&e, 0, nullptr);
    }

    // Every waiting request (and a handshake still waiting) fails with `e`; later
    // requests fail at once.
    void fail_all(const SftpError& e) {
        std::unordered_map<std::uint32_t, Callback> taken;
        bool set_version = false;
        {
            std::lock_guard g(m);
            if (!dead) {
                dead = true;
                dead_error = e;
            }
            taken.swap(pending);
            deadlines.clear();
            set_version = !version_done;
            version_done = true;
        }
        if (set_version) version_promise.set_value(std::unexpected(e));
        for (auto& [id, cb] : taken) cb(&e, 0, nullptr);
    }

    // The one place where a request times out: it was on the wire and the server has
    // been silent on this session for its time.
    void expire() {
        std::vector<Callback> overdue;
        {
            std::lock_guard g(m);
            for (auto id : deadlines.take_overdue(clock::now(), channel->bytes_sent())) {
                auto it = pending.find(id);
                if (it == pending.end()) continue;
                overdue.push_back(std::move(it->second));
                pending.erase(it);
            }
        }
        // The server has fallen silent: its connection is lost (before anyone hears of it).
        if (!overdue.empty()) channel->end_connection_as_lost();
        const SftpError e = transport_error(Status::TimedOut);
        for (auto& cb : overdue) cb(&e, 0, nullptr);
    }

    std::chrono::milliseconds next_wait() {
        std::lock_guard g(m);
        auto wait = kReaderTick;
        if (auto due = deadlines.next_due()) {
            auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*due - clock::now()) +
                         std::chrono::milliseconds(1);
            wait = std::clamp(until, std::chrono::milliseconds(1), kReaderTick);
        }
        return wait;
    }

    void on_version(PacketReader& r) {
        {
            std::lock_guard g(m);
            if (version_done) return;  // a second VERSION, or the session already failed
            version_done = true;
        }
        auto decoded = decode_version(r, kProtocolVersion);
        SftpResult<void> result;
        if (decoded)
            extensions = std::move(*decoded);
        else
            result = std::unexpected(decoded.error());
        version_promise.set_value(std::move(result));
    }

    // One packet off the stream. False when the stream cannot be trusted any more.
    bool dispatch(std::uint8_t type, std::span<const std::uint8_t> body) {
        PacketReader r(body);
        if (type == kVersion) {
            on_version(r);
            return true;
        }
        std::uint32_t id;
        if (!r.u32(id)) return false;
        Callback cb;
        {
            std::lock_guard g(m);
            auto it = pending.find(id);
            if (it != pending.end()) {
                cb = std::move(it->second);
                pending.erase(it);
                deadlines.forget(id);
            }
        }
        if (!cb) {
            // A late answer to a request that timed out. An open that succeeded after
            // we gave up would leak a server handle: close it.
            std::string_view handle;
            if (type == kHandle && r.string(handle))
                send(request(kClose).string(handle), [](const SftpError*, std::uint8_t, PacketReader*) {}, false);
            return true;
        }
        cb(nullptr, type, &r);
        std::lock_guard g(m);
        return !dead;  // the answer broke the protocol and ended the session
    }

    // An answer that breaks the protocol ends the session: every request still waiting
    // fails with its text, later ones fail at once, and the reader stops.
    template <class T>
    SftpResult<T> end_on_bad_reply(SftpResult<T> r) {
        if (!r && r.error().status == Status::BadReply) fail_all(r.error());
        return r;
    }

    void run_reader() {
        std::vector<std::uint8_t> buf(2 * kReadSpan);
        std::size_t begin = 0, end = 0;
        while (!stop.load()) {
            if (buf.size() - end < kReadSpan) {
                if (begin > 0) {
                    std::memmove(buf.data(), buf.data() + begin, end - begin);
                    end -= begin;
                    begin = 0;
                }
                if (buf.size() - end < kReadSpan) buf.resize(end + kReadSpan);
            }
            auto n = channel->read(std::span(buf.data() + end, buf.size() - end), next_wait());
            if (!n) {
                expire();
                continue;
            }
            if (*n == 0) {
                fail_all(transport_error(Status::ConnectionLost));
                return;
            }
            if (*n > 0) {
                std::lock_guard g(m);
                deadlines.heard(clock::now());
            }
            end += *n;
            for (;;) {
                auto f = next_frame(std::span(buf.data() + begin, end - begin), kMaxIncomingPacket);
                if (f.kind == Frame::Kind::NeedMore) break;
                if (f.kind != Frame::Kind::Packet || !dispatch(f.type, f.body)) {
                    fail_all(f.kind == Frame::Kind::Oversized
                                 ? bad_message("packet of " + std::to_string(f.length) + " bytes is too large")
                                 : bad_message("malformed packet"));
                    channel->close();
                    return;
                }
                begin += f.total;
            }
            if (begin == end) begin = end = 0;
            expire();
        }
    }
};

}  // namespace

struct SftpSession::Impl {
    std::shared_ptr<Core> core;
    std::thread reader;
    Limits limits;
    SessionWindow window;  // a transfer holds the session for as long as it holds slots

    template <class T, class Decode>
    std::future<SftpResult<T>> call_async(PacketBuilder pkt, Decode decode, std::chrono::milliseconds extra = {}) {
        return call_async<T>(std::move(pkt).finish(), decode, extra);
    }
    template <class T, class Decode>
    std::future<SftpResult<T>> call_async(std::vector<std::uint8_t> pkt, Decode decode,
                                          std::chrono::milliseconds extra = {}) {
        auto p = std::make_shared<std::promise<SftpResult<T>>>();
        auto f = p->get_future();
        core->send(
            std::move(pkt),
            [p, decode, core = core.get()](const SftpError* e, std::uint8_t type, PacketReader* r) {
                if (e)
                    p->set_value(std::unexpected(*e));
                else
                    p->set_value(core->end_on_bad_reply<T>(decode(type, *r)));
            },
            true, extra);
        return f;
    }
    template <class T, class Decode>
    SftpResult<T> call(PacketBuilder pkt, Decode decode) {
        return call_async<T>(std::move(pkt), decode).get();
    }

    void shut_down() {
        core->stop = true;
        core->fail_all(transport_error(Status::ConnectionLost));
        core->channel->close();
        if (reader.joinable()) {
            if (reader.get_id() == std::this_thread::get_id())
                reader.detach();  // the reader holds the core itself
            else
                reader.join();
        }
    }
};

namespace {

SftpResult<void> unsupported() { return std::unexpected(transport_error(Status::OpUnsupported)); }

std::future<SftpResult<void>> ready(SftpResult<void> r) {
    std::promise<SftpResult<void>> p;
    p.set_value(std::move(r));
    return p.get_future();
}

// The cap on one read or write: the server's value (0 meaning none), our own cap, and
// the packet size less the fields around the data.
std::uint32_t transfer_cap(std::uint64_t server_value, std::uint64_t max_packet) {
    std::uint64_t cap = kOwnTransferCap;
    if (server_value) cap = std::min(cap, server_value);
    if (max_packet > kPacketOverhead) cap = std::min(cap, max_packet - kPacketOverhead);
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(cap, 1));
}

}  // namespace

SftpSession::SftpSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SftpSession::~SftpSession() {
    if (impl_) impl_->shut_down();
}

SftpResult<std::shared_ptr<SftpSession>> SftpSession::start(std::shared_ptr<connection::SshChannel> channel,
                                                            std::chrono::milliseconds request_timeout) {
    auto impl = std::make_unique<Impl>();
    impl->core = std::make_shared<Core>(std::move(channel), request_timeout);
    auto version = impl->core->version_promise.get_future();
    impl->reader = std::thread([core = impl->core] { core->run_reader(); });
    auto session = std::make_shared<SftpSession>(std::move(impl));
    Core& core = *session->impl_->core;

    auto init = PacketBuilder(kInit).u32(kProtocolVersion);
    if (!core.channel->write(std::move(init).finish())) return std::unexpected(transport_error(Status::ConnectionLost));
    core.sent.fetch_add(1, std::memory_order_relaxed);
    if (version.wait_for(request_timeout) != std::future_status::ready)
        return std::unexpected(transport_error(Status::TimedOut));
    if (auto v = version.get(); !v) return std::unexpected(v.error());

    if (session->has_extension("limits@openssh.com", "1")) {
        auto l = session->impl_->call<ServerLimits>(request(kExtended).string("limits@openssh.com"), decode_limits);
        if (!l) return std::unexpected(l.error());
        auto& lim = session->impl_->limits;
        lim.max_packet = l->packet;
        lim.max_read = l->read;
        lim.max_write = l->write;
        lim.max_open_handles = l->handles;
    }
    return session;
}

bool SftpSession::has_extension(std::string_view name, std::string_view version) const {
    for (const auto& [n, v] : impl_->core->extensions)
        if (n == name && v == version) return true;
    return false;
}
bool SftpSession::has_fsync() const { return has_extension("fsync@openssh.com", "1"); }
bool SftpSession::has_posix_rename() const { return has_extension("posix-rename@openssh.com", "1"); }
const Limits& SftpSession::limits() const { return impl_->limits; }

std::uint32_t SftpSession::max_read_size() const {
    return transfer_cap(impl_->limits.max_read, impl_->limits.max_packet);
}
std::uint32_t SftpSession::max_write_size() const {
    return transfer_cap(impl_->limits.max_write, impl_->limits.max_packet);
}

bool SftpSession::is_alive() const {
    {
        std::lock_guard g(impl_->core->m);
        if (impl_->core->dead) return false;
    }
    return !impl_->core->channel->is_closed();
}

std::uint64_t SftpSession::requests_sent() const { return impl_->core->sent.load(); }

SessionWindow& SftpSession::request_window() { return impl_->window; }

std::future<SftpResult<Attrs>> SftpSession::stat_async(std::string_view path) {
    return impl_->call_async<Attrs>(request(kStat, path.size() + 4).string(path), decode_attrs);
}
SftpResult<Attrs> SftpSession::stat(std::string_view path) { return stat_async(path).get(); }
SftpResult<Attrs> SftpSession::lstat(std::string_view path) {
    return impl_->call<Attrs>(request(kLstat, path.size() + 4).string(path), decode_attrs);
}
SftpResult<void> SftpSession::setstat(std::string_view path, const Attrs& attrs) {
    return impl_->call<void>(request(kSetstat, path.size() + 40).string(path).attrs(attrs), decode_status);
}
SftpResult<void> SftpSession::remove(std::string_view path) {
    return impl_->call<void>(request(kRemove, path.size() + 4).string(path), decode_status);
}
SftpResult<void> SftpSession::mkdir(std::string_view path, const Attrs& attrs) {
    return impl_->call<void>(request(kMkdir, path.size() + 40).string(path).attrs(attrs), decode_status);
}
SftpResult<void> SftpSession::rmdir(std::string_view path) {
    return impl_->call<void>(request(kRmdir, path.size() + 4).string(path), decode_status);
}
SftpResult<void> SftpSession::rename(std::string_view from, std::string_view to) {
    return impl_->call<void>(request(kRename, from.size() + to.size() + 8).string(from).string(to), decode_status);
}
std::future<SftpResult<void>> SftpSession::posix_rename_async(std::string_view from, std::string_view to) {
    if (!has_posix_rename()) return ready(unsupported());
    return impl_->call_async<void>(
        request(kExtended, from.size() + to.size() + 40).string("posix-rename@openssh.com").string(from).string(to),
        decode_status);
}
SftpResult<void> SftpSession::posix_rename(std::string_view from, std::string_view to) {
    return posix_rename_async(from, to).get();
}

SftpResult<Handle> SftpSession::opendir(std::string_view path) {
    return impl_->call<Handle>(request(kOpendir, path.size() + 4).string(path), decode_handle);
}

std::future<SftpResult<NameBatch>> SftpSession::readdir_async(const Handle& dir) {
    return impl_->call_async<NameBatch>(request(kReaddir, dir.size() + 4).string(dir), decode_names);
}

SftpResult<NameBatch> SftpSession::readdir(const Handle& dir) { return readdir_async(dir).get(); }

SftpResult<std::vector<DirEntry>> SftpSession::list_dir(std::string_view path) {
    auto dir = opendir(path);
    if (!dir) return std::unexpected(dir.error());
    // A few READDIRs in flight: a large folder costs far fewer round trips. Servers
    // answer them in turn; after the end each further one answers end of file.
    std::deque<std::future<SftpResult<NameBatch>>> inflight;
    for (int i = 0; i < kReaddirWindow; ++i) inflight.push_back(readdir_async(*dir));
    std::vector<DirEntry> out;
    std::optional<SftpError> failure;
    bool done = false;
    int empty_in_a_row = 0;
    while (!inflight.empty()) {
        auto batch = inflight.front().get();
        inflight.pop_front();
        if (!batch) {
            if (!failure) failure = batch.error();
            done = true;
        } else if (batch->end) {
            done = true;
        } else if (!done) {
            // Only the dots may come alone; a server that keeps sending nothing would
            // keep us asking for ever.
            empty_in_a_row = batch->entries.empty() ? empty_in_a_row + 1 : 0;
            if (empty_in_a_row > kMaxEmptyBatches) {
                failure = bad_message("READDIR answers without names and without an end");
                impl_->core->fail_all(*failure);
                done = true;
                continue;
            }
            if (out.empty())
                out = std::move(batch->entries);
            else
                std::move(batch->entries.begin(), batch->entries.end(), std::back_inserter(out));
            inflight.push_back(readdir_async(*dir));
        }
    }
    close_nowait(*dir);  // the listing stands whether or not the close is confirmed
    if (failure) return std::unexpected(*failure);
    return out;
}

std::future<SftpResult<Handle>> SftpSession::open_async(std::string_view path, std::uint32_t flags,
                                                        const Attrs& attrs) {
    return impl_->call_async<Handle>(request(kOpen, path.size() + 48).string(path).u32(flags).attrs(attrs),
                                     decode_handle);
}
SftpResult<Handle> SftpSession::open(std::string_view path, std::uint32_t flags, const Attrs& attrs) {
    return open_async(path, flags, attrs).get();
}
std::future<SftpResult<void>> SftpSession::close_async(const Handle& handle) {
    return impl_->call_async<void>(request(kClose, handle.size() + 4).string(handle), decode_status);
}
SftpResult<void> SftpSession::close(const Handle& handle) { return close_async(handle).get(); }
void SftpSession::close_nowait(const Handle& handle) {
    impl_->core->send(request(kClose, handle.size() + 4).string(handle),
                      [](const SftpError*, std::uint8_t, PacketReader*) {});
}
std::future<SftpResult<Attrs>> SftpSession::fstat_async(const Handle& handle) {
    return impl_->call_async<Attrs>(request(kFstat, handle.size() + 4).string(handle), decode_attrs);
}
std::future<SftpResult<void>> SftpSession::fsetstat_async(const Handle& handle, const Attrs& attrs) {
    return impl_->call_async<void>(request(kFsetstat, handle.size() + 40).string(handle).attrs(attrs), decode_status);
}
std::future<SftpResult<void>> SftpSession::fsync_async(const Handle& handle, std::uint64_t unflushed) {
    if (!has_fsync()) return ready(unsupported());
    const auto write_back = std::min(std::chrono::milliseconds((unflushed >> 20) * 1000), kFlushExtraCeiling);
    return impl_->call_async<void>(
        request(kExtended, handle.size() + 24).string("fsync@openssh.com").string(handle), decode_status,
        write_back);
}
SftpResult<Attrs> SftpSession::fstat(const Handle& handle) { return fstat_async(handle).get(); }
SftpResult<void> SftpSession::fsetstat(const Handle& handle, const Attrs& attrs) {
    return fsetstat_async(handle, attrs).get();
}
SftpResult<void> SftpSession::fsync(const Handle& handle, std::uint64_t unflushed) {
    return fsync_async(handle, unflushed).get();
}

std::future<SftpResult<std::vector<std::uint8_t>>> SftpSession::read_async(const Handle& handle,
                                                                           std::uint64_t offset,
                                                                           std::uint32_t length) {
    length = std::min(length, max_read_size());
    return impl_->call_async<std::vector<std::uint8_t>>(
        request(kRead, handle.size() + 16).string(handle).u64(offset).u32(length),
        [length](std::uint8_t type, PacketReader& r) { return decode_data(type, r, length); });
}

SftpResult<std::vector<std::uint8_t>> SftpSession::read(const Handle& handle, std::uint64_t offset,
                                                        std::uint32_t length) {
    return read_async(handle, offset, length).get();
}

std::future<SftpResult<void>> SftpSession::write_async(const Handle& handle, std::uint64_t offset,
                                                       std::span<const std::uint8_t> data) {
    const std::size_t cap = max_write_size();
    Core* core = impl_->core.get();
    auto write_one = [&](std::uint64_t off, std::span<const std::uint8_t> part, Callback cb) {
        impl_->core->send(request(kWrite, handle.size() + part.size() + 20).string(handle).u64(off).string(part),
                          std::move(cb));
    };
    auto p = std::make_shared<std::promise<SftpResult<void>>>();
    auto f = p->get_future();
    if (data.size() <= cap) {
        write_one(offset, data, [p, core](const SftpError* e, std::uint8_t type, PacketReader* r) {
            p->set_value(e ? SftpResult<void>(std::unexpected(*e)) : core->end_on_bad_reply(decode_status(type, *r)));
        });
        return f;
    }
    // More than one request may carry: split, and answer once all parts have.
    struct Parts {
        std::mutex m;
        std::size_t left;
        std::optional<SftpError> failure;
    };
    const std::size_t count = (data.size() + cap - 1) / cap;
    auto parts = std::make_shared<Parts>();
    parts->left = count;
    for (std::size_t i = 0; i < count; ++i) {
        auto part = data.subspan(i * cap, std::min(cap, data.size() - i * cap));
        write_one(offset + i * cap, part, [p, parts, core](const SftpError* e, std::uint8_t type, PacketReader* r) {
            auto res = e ? SftpResult<void>(std::unexpected(*e)) : core->end_on_bad_reply(decode_status(type, *r));
            bool last;
            std::optional<SftpError> failure;
            {
                std::lock_guard g(parts->m);
                if (!res && !parts->failure) parts->failure = res.error();
                last = --parts->left == 0;
                failure = parts->failure;
            }
            if (!last) return;
            if (failure)
                p->set_value(std::unexpected(*failure));
            else
                p->set_value({});
        });
    }
    return f;
}

WriteRequest SftpSession::begin_write(const Handle& handle, std::uint64_t offset, std::size_t capacity) {
    capacity = std::min<std::size_t>(capacity, max_write_size());
    PacketBuilder b(kWrite, impl_->core->channel->take_spare_buffer(), handle.size() + capacity + 20);
    b.u32(0).string(handle).u64(offset).u32(static_cast<std::uint32_t>(capacity));
    const std::size_t data_at = b.size();
    (void)b.room(capacity);
    WriteRequest w;
    w.packet_ = std::move(b).finish();
    w.data_ = std::span(w.packet_.data() + data_at, capacity);
    return w;
}

std::future<SftpResult<void>> SftpSession::write_async(WriteRequest&& w, std::size_t length) {
    if (w.packet_.empty()) return ready(std::unexpected(transport_error(Status::Failure)));  // sent already
    length = std::min(length, w.data_.size());
    const auto data_at = static_cast<std::size_t>(w.data_.data() - w.packet_.data());
    put_u32(w.packet_.data() + data_at - 4, static_cast<std::uint32_t>(length));
    shorten_packet(w.packet_, data_at + length);
    w.data_ = {};
    return impl_->call_async<void>(std::move(w.packet_), decode_status);
}

SftpResult<void> SftpSession::write(const Handle& handle, std::uint64_t offset, std::span<const std::uint8_t> data) {
    return write_async(handle, offset, data).get();
}

bool SftpSession::has_statvfs() const { return has_extension("statvfs@openssh.com", "2"); }

SftpResult<FsSpace> SftpSession::statvfs(std::string_view path) {
    if (!has_statvfs()) return std::unexpected(transport_error(Status::OpUnsupported));
    return impl_->call<FsSpace>(request(kExtended, path.size() + 32).string("statvfs@openssh.com").string(path),
                                decode_statvfs);
}

}  // namespace pal::sftp
