/*
 * Accepts connections on a port the kernel picks, opens one connection to the target for each, and
 * joins the two with a pipe per direction. In a pipe, a reader thread stamps what it read with a
 * due time and queues it, and a writer thread sleeps until then and sends it on. The two threads
 * share only the Pipe, which lives until both have dropped it. The accept thread uses the proxy
 * object itself and has no stop call, so the object must live until the process ends.
 */
#pragma once
// A TCP proxy on 127.0.0.1 that holds every byte for a fixed time in each direction,
// so loopback behaves like a long link (the kernel's netem is not available here).
// Bytes held are bounded; when the bound is reached the proxy stops reading, so TCP
// flow control works as on a real link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pal::bench {

class DelayProxy {
public:
    DelayProxy(std::uint16_t target_port, std::chrono::milliseconds delay) : target_(target_port), delay_(delay) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_fd_, 64);
        // The address was bound with port 0, so the kernel chose a free port; it is read back here
        // for port().
        socklen_t len = sizeof a;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, because accept_loop() reads listen_fd_ without a lock. A client that
        // connects earlier waits in the listen backlog.
        std::thread([this] { accept_loop(); }).detach();
    }
    std::uint16_t port() const { return port_; }

private:
    struct Piece {
        std::chrono::steady_clock::time_point due;
        std::vector<char> bytes;  // empty: the sender closed its side
    };
    struct Pipe {
        std::mutex m;
        std::condition_variable cv;
        std::deque<Piece> queue;
        // Bytes queued plus those of the piece the writer is holding; guarded by m.
        std::size_t held = 0;
    };
    // 64 MiB (67108864 bytes) per direction. The test comes before the add, so one more read of up
    // to 256 KiB can go over it.
    static constexpr std::size_t kMaxHeld = 64u << 20;

    static int connect_to(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void accept_loop() {
        for (;;) {
            int client = ::accept(listen_fd_, nullptr, nullptr);
            if (client < 0) continue;
            int server = connect_to(target_);
            if (server < 0) {
                ::close(client);
                continue;
            }
            int one = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            start_pipe(client, server);
            start_pipe(server, client);
        }
    }

    void start_pipe(int from, int to) {
        auto pipe = std::make_shared<Pipe>();
        // Copied so that the pipe threads never touch the proxy object.
        auto delay = delay_;
        std::thread([pipe, from, delay] {
            std::vector<char> buf(256 * 1024);
            for (;;) {
                ssize_t n = ::read(from, buf.data(), buf.size());
                // Stamped before the wait for room, so that wait does not add to the delay: with
                // 50 ms, bytes read at 100 are due at 150 even if queued at 120.
                Piece p{std::chrono::steady_clock::now() + delay, {}};
                if (n > 0) p.bytes.assign(buf.data(), buf.data() + n);
                std::unique_lock g(pipe->m);
                pipe->cv.wait(g, [&] { return pipe->held < kMaxHeld; });
                pipe->held += p.bytes.size();
                pipe->queue.push_back(std::move(p));
                pipe->cv.notify_all();
                if (n <= 0) return;
            }
        }).detach();
        std::thread([pipe, to] {
            for (;;) {
                Piece p;
                {
                    std::unique_lock g(pipe->m);
                    pipe->cv.wait(g, [&] { return !pipe->queue.empty(); });
                    p = std::move(pipe->queue.front());
                    pipe->queue.pop_front();
                }
                // Slept without the lock, so the reader can go on queueing. One reader stamps the
                // pieces in order on a steady clock, so the front one is due first.
                std::this_thread::sleep_until(p.due);
                // Passes on a half-close: only this direction ends, and the other pipe can still
                // carry an answer.
                if (p.bytes.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                std::size_t done = 0;
                while (done < p.bytes.size()) {
                    ssize_t n = ::write(to, p.bytes.data() + done, p.bytes.size() - done);
                    if (n <= 0) {
                        ::shutdown(to, SHUT_RDWR);
                        return;
                    }
                    done += static_cast<std::size_t>(n);
                }
                // Lowered only after the whole piece is written, which is what wakes a reader
                // waiting for room.
                std::lock_guard g(pipe->m);
                pipe->held -= p.bytes.size();
                pipe->cv.notify_all();
            }
        }).detach();
    }

    std::uint16_t target_;
    std::chrono::milliseconds delay_;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace pal::bench
