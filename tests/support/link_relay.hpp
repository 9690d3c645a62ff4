#pragma once
// A TCP relay on 127.0.0.1 in front of a test server, for links other than the fast
// loopback: it carries at most `bytes_per_second` in each direction (shared by every
// connection through it, as one link is), holds every byte for `delay` on its way (a
// long link: the kernel's netem is not available here), and freeze() makes the connections open now
// stop forwarding without closing anything, as a NAT or firewall does that has
// forgotten them; connections made afterwards pass as before. The machine's own
// loopback is never shaped.
//
//   pal::testing::LinkRelay relay(sshd->port(), 150 * 1000);
//   host.port = relay.port();
//   relay.freeze();          // silence: nothing passes, nothing closes
//   relay.set_rate(0);       // 0: no limit
//   LinkRelay far(sshd->port(), 0, std::chrono::milliseconds(25));  // 25 ms each way
//
// Each direction reads at most what the rate allows next and holds it until it is
// written, so the kernel's buffers fill and TCP's own flow control works as on a
// real link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/fd.hpp"

namespace pal::testing {

class LinkRelay {
public:
    LinkRelay(std::uint16_t target_port, std::uint64_t bytes_per_second = 0,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : target_(target_port), delay_(delay), up_(bytes_per_second), down_(bytes_per_second) {
        listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_.get(), 64);
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LinkRelay() {
        stopping_ = true;
        thaw();
        ::shutdown(listen_fd_.get(), SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        std::vector<std::shared_ptr<Link>> links;
        {
            std::lock_guard g(m_);
            links.swap(links_);
        }
        for (auto& l : links) l->cut();
        std::lock_guard g(m_);
        for (auto& t : pipes_)
            if (t.joinable()) t.join();
    }

    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    std::uint16_t port() const { return port_; }

    // Bytes per second in each direction; 0 is no limit.
    void set_rate(std::uint64_t bytes_per_second) {
        up_.set_rate(bytes_per_second);
        down_.set_rate(bytes_per_second);
    }

    // The connections open now stop forwarding in both directions; they stay open
    // and their bytes wait. Later connections are not frozen.
    void freeze() {
        std::lock_guard g(m_);
        std::lock_guard f(freeze_m_);
        for (auto& l : links_) l->frozen = true;
    }
    void thaw() {
        {
            std::lock_guard g(m_);
            std::lock_guard f(freeze_m_);
            for (auto& l : links_) l->frozen = false;
        }
        freeze_cv_.notify_all();
    }

    // Closes every connection through the relay (as a reset link would).
    void cut_all() {
        std::vector<std::shared_ptr<Link>> links;
        {
            std::lock_guard g(m_);
            links = links_;
        }
        for (auto& l : links) l->cut();
        { std::lock_guard f(freeze_m_); }  // a frozen pipe wakes and sees the cut
        freeze_cv_.notify_all();
    }

    // Connections accepted so far.
    int connections() const { return accepted_.load(); }

private:
    // A token bucket shared by every connection's pipe in one direction.
    class Bucket {
    public:
        explicit Bucket(std::uint64_t rate) : rate_(rate) {}
        void set_rate(std::uint64_t rate) {
            std::lock_guard g(m_);
            rate_ = rate;
            tokens_ = 0;
            last_ = std::chrono::steady_clock::now();
        }
        // How many of `want` bytes may go now; sleeps until at least one may.
        std::size_t take(std::size_t want) {
            for (;;) {
                std::unique_lock g(m_);
                if (rate_ == 0) return want;
                auto now = std::chrono::steady_clock::now();
                double add = std::chrono::duration<double>(now - last_).count() * static_cast<double>(rate_);
                last_ = now;
                // A burst of at most 1/20 s: the link stays smooth.
                tokens_ = std::min(tokens_ + add, static_cast<double>(rate_) / 20.0 + 1.0);
                if (tokens_ >= 1.0) {
                    std::size_t n = std::min<std::size_t>(want, static_cast<std::size_t>(tokens_));
                    tokens_ -= static_cast<double>(n);
                    return n;
                }
                double wait_s = (1.0 - tokens_) / static_cast<double>(rate_);
                g.unlock();
                std::this_thread::sleep_for(std::chrono::duration<double>(std::max(wait_s, 0.001)));
            }
        }

        void give_back(std::size_t n) {
            std::lock_guard g(m_);
            if (rate_ != 0) tokens_ += static_cast<double>(n);
        }

    private:
        std::mutex m_;
        std::uint64_t rate_;
        double tokens_ = 0;
        std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
    };

    // Bytes on their way in one direction of a link with a delay; an empty piece is
    // the sender's end.
    struct Piece {
        std::chrono::steady_clock::time_point due;
        std::vector<char> bytes;
    };
    struct Line {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Piece> pieces;
        std::size_t held = 0;
    };
    // What a delayed direction holds at most before it stops reading (TCP then holds back).
    static constexpr std::size_t kMaxHeld = 64u << 20;

    struct Link {
        UniqueFd client, server;
        std::atomic<bool> cut_done{false};
        bool frozen = false;  // guarded by freeze_m_
        Line lines[2];        // up, down (with a delay only)
        void cut() {
            if (cut_done.exchange(true)) return;  // a frozen pipe sees it at its next wake
            ::shutdown(client.get(), SHUT_RDWR);
            ::shutdown(server.get(), SHUT_RDWR);
            for (auto& l : lines) {
                { std::lock_guard g(l.m); }
                l.cv.notify_all();
            }
        }
    };

    static UniqueFd connect_to(std::uint16_t port) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
        return fd;
    }

    void accept_loop() {
        while (!stopping_) {
            UniqueFd client(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                if (stopping_) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            UniqueFd server = connect_to(target_);
            if (!server) continue;
            int one = 1;
            ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto link = std::make_shared<Link>();
            link->client = std::move(client);
            link->server = std::move(server);
            ++accepted_;
            std::lock_guard g(m_);
            links_.push_back(link);
            if (delay_.count() == 0) {
                pipes_.emplace_back([this, link] { pump(*link, link->client.get(), link->server.get(), up_); });
                pipes_.emplace_back([this, link] { pump(*link, link->server.get(), link->client.get(), down_); });
                continue;
            }
            for (int up = 1; up >= 0; --up) {
                int from = up ? link->client.get() : link->server.get();
                int to = up ? link->server.get() : link->client.get();
                Line& line = link->lines[up ? 0 : 1];
                Bucket& bucket = up ? up_ : down_;
                pipes_.emplace_back([this, link, from, &line, &bucket] { take_in(*link, from, line, bucket); });
                pipes_.emplace_back([this, link, to, &line] { give_out(*link, to, line); });
            }
        }
    }

    void wait_while_frozen(const Link& link) {
        std::unique_lock g(freeze_m_);
        freeze_cv_.wait(g, [&] { return !link.frozen || stopping_ || link.cut_done; });
    }

    // Waits (while not frozen) for bytes from `from` and reads as many as the
    // direction's share allows: 0 or less is the sender's end.
    ssize_t read_share(Link& link, int from, std::vector<char>& buf, Bucket& bucket) {
        for (;;) {
            wait_while_frozen(link);
            // Wait for bytes before taking the link's share for them: an idle
            // connection holds none of it.
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, -1) >= 0) break;
        }
        std::size_t allowed = bucket.take(buf.size());
        ssize_t n = ::read(from, buf.data(), allowed);
        bucket.give_back(n > 0 ? allowed - static_cast<std::size_t>(n) : allowed);
        return n;
    }

    // Sends all of `bytes`; a failed send cuts the link.
    static bool send_all(Link& link, int to, const char* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            ssize_t w = ::send(to, bytes + done, size - done, MSG_NOSIGNAL);
            if (w <= 0) {
                link.cut();
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        return true;
    }

    // One direction of one connection.
    void pump(Link& link, int from, int to, Bucket& bucket) {
        std::vector<char> buf(64 * 1024);
        for (;;) {
            ssize_t n = read_share(link, from, buf, bucket);
            if (n <= 0) break;
            // Bytes read before a freeze wait with it: nothing leaves a frozen link.
            wait_while_frozen(link);
            if (!send_all(link, to, buf.data(), static_cast<std::size_t>(n))) return;
        }
        // The sender closed its side: pass the end on, as the link would.
        ::shutdown(to, SHUT_WR);
        if (stopping_) link.cut();
    }

    // A delayed direction, its reading half: bytes wait in `line` until they are due.
    void take_in(Link& link, int from, Line& line, Bucket& bucket) {
        std::vector<char> buf(256 * 1024);
        for (;;) {
            ssize_t n = read_share(link, from, buf, bucket);
            Piece piece{std::chrono::steady_clock::now() + delay_, {}};
            if (n > 0) piece.bytes.assign(buf.data(), buf.data() + n);
            {
                std::unique_lock g(line.m);
                line.cv.wait(g, [&] { return line.held < kMaxHeld || link.cut_done; });
                if (link.cut_done) return;
                line.held += piece.bytes.size();
                line.pieces.push_back(std::move(piece));
            }
            line.cv.notify_all();
            if (n <= 0) return;
        }
    }

    // Its writing half: each piece leaves once due (and not while the link is frozen).
    void give_out(Link& link, int to, Line& line) {
        for (;;) {
            Piece piece;
            {
                std::unique_lock g(line.m);
                line.cv.wait(g, [&] { return !line.pieces.empty() || link.cut_done; });
                if (link.cut_done) return;
                piece = std::move(line.pieces.front());
                line.pieces.pop_front();
            }
            std::this_thread::sleep_until(piece.due);
            wait_while_frozen(link);
            if (piece.bytes.empty()) {
                ::shutdown(to, SHUT_WR);
                if (stopping_) link.cut();
                return;
            }
            if (!send_all(link, to, piece.bytes.data(), piece.bytes.size())) return;
            {
                std::lock_guard g(line.m);
                line.held -= piece.bytes.size();
            }
            line.cv.notify_all();
        }
    }

    std::uint16_t target_;
    std::chrono::milliseconds delay_;
    UniqueFd listen_fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    Bucket up_, down_;
    std::mutex freeze_m_;
    std::condition_variable freeze_cv_;
    std::mutex m_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> pipes_;
    std::thread acceptor_;
};

}  // namespace pal::testing
