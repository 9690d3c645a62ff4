#include "connection/sftp/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/sftp/channel_budget.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/upload_parts.hpp"
#include "util/fd.hpp"
#include "util/fd_io.hpp"

namespace pal::sftp {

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
        if (auto r = std::exchange(a->write, std::nullopt)->get(); !r) {
            const std::string why = write_failure_text(*a->session, item.remote, r.error(), a->bytes);
            if (can_clean_up_after(*a->session, r.error())) undo(*a);
            return fail(why);
        }
    if (auto r = a->tail.check(*a->session, item.remote, a->opening.temp, a->bytes); !r) return r;
    if (auto swapped = swap_into_place(client_, a->opening.temp, item.remote, hooks.swap_sent); !swapped)
        return swapped;
    return {};
}

}  // namespace pal::sftp
