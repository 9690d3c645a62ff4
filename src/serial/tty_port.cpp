// termios2 lives in the kernel's header, which clashes with glibc's <termios.h>;
// this is the only file that includes it.
#include "serial/tty_port.hpp"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace pal::serial::tty {
namespace {

struct SpeedEntry {
    std::uint32_t baud;
    unsigned code;
};

// Searched both ways: standard_speed_code goes from rate to code, speed_of from code to rate. A
// rate that is not listed, such as 250000, goes through BOTHER instead.
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

std::unexpected<Error> fail_errno(int err) { return fail(errno_text(err)); }

int ioctl_retry(int fd, unsigned long request, void* arg) {
    int r;
    // A signal can interrupt the call, so EINTR repeats it; after other failures errno is still
    // set for the caller's fail_errno.
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

std::uint32_t speed_of(const termios2& t) {
    const unsigned code = t.c_cflag & CBAUD;
    if (code == BOTHER) return t.c_ospeed;
    for (const auto& s : kSpeeds)
        if (s.code == code) return s.baud;
    // A code outside the table gives 0, which configure_raw then refuses, since the difference is
    // the whole wanted rate.
    return 0;
}

}  // namespace

std::optional<unsigned> standard_speed_code(std::uint32_t baud) {
    for (const auto& s : kSpeeds)
        if (s.baud == baud) return s.code;
    return std::nullopt;
}

Result<UniqueFd> open_exclusive(const std::string& path) {
    // Non-blocking, so the open does not wait for a carrier and write_all gets EAGAIN on a full
    // buffer, where it can look at `cancel`. Close-on-exec keeps a program started later from
    // inheriting the descriptor and its share of the flock.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return fail_errno(errno);
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
        // The lock is taken: say "busy", which is what it means for a port.
        return fail_errno(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    return fd;
}

VoidResult configure_raw(int fd, std::uint32_t baud) {
    if (baud == 0) return fail("Invalid baud rate 0");
    termios2 t{};
    if (ioctl_retry(fd, TCGETS2, &t) < 0) return fail_errno(errno);

    // ICRNL would turn a received CR into LF, and IXON would take the stop and start characters
    // out of the data.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // The old speed bits must go before a new code is OR-ed in, or the two would mix. The input
    // speed field stays zero, which means the same rate as the output.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    const auto code = standard_speed_code(baud);
    t.c_cflag |= code ? *code : BOTHER;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl_retry(fd, TCSETS2, &t) < 0) return fail_errno(errno);

    // A driver may silently keep settings it cannot do; read them back.
    termios2 back{};
    if (ioctl_retry(fd, TCGETS2, &back) < 0) return fail_errno(errno);
    if ((back.c_cflag & CSIZE) != CS8 || (back.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0)
        return fail("The device did not accept 8N1 without flow control");
    // At 115200 a difference of 2304 gives 2304 * 50 = 115200, which still passes; 2305 gives
    // 115250 and is refused.
    const std::uint32_t actual = speed_of(back);
    // UARTs round to what their clock divides into; more than 2 % off garbles the line.
    if (std::llabs(static_cast<long long>(actual) - static_cast<long long>(baud)) * 50 > baud)
        return fail("Baud rate " + std::to_string(baud) + " is not supported by the device");
    return {};
}

Result<std::uint32_t> read_baud(int fd) {
    termios2 t{};
    if (ioctl_retry(fd, TCGETS2, &t) < 0) return fail_errno(errno);
    return speed_of(t);
}

VoidResult write_all(int fd, std::span<const std::uint8_t> data, const std::atomic<bool>& cancel) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return fail_errno(errno);
        // Output buffer full: wait for room in short steps so a stop is not held up.
        for (;;) {
            // Checked before each poll of at most 100 ms, so a stop is noticed about that soon.
            // Bytes the port has already taken are not called back.
            if (cancel.load()) return fail("Write cancelled");
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, 100);
            if (r < 0 && errno != EINTR) return fail_errno(errno);
            if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return fail_errno(EIO);
            if (r > 0) break;
        }
    }
    return {};
}

VoidResult drain(int fd) {
    // A non-zero argument makes TCSBRK wait for the output without sending a break; 0 would send
    // one. The 1 travels as the value itself, not as an address.
    if (ioctl_retry(fd, TCSBRK, reinterpret_cast<void*>(1)) < 0) return fail_errno(errno);
    return {};
}

Result<UniqueFd> duplicate(int fd) {
    // Status flags belong to the shared open file, so the copy is non-blocking too; close-on-exec
    // belongs to the single descriptor and is asked for again.
    UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) return fail_errno(errno);
    return dup;
}

ReadOutcome read_some(int fd, std::span<std::uint8_t> buf, int timeout_ms) {
    using Kind = ReadOutcome::Kind;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r == 0 || (r < 0 && errno == EINTR)) return {Kind::Idle, 0, {}};
    if (r < 0) return {Kind::Lost, 0, errno_text(errno)};
    // Input is read before the hang-up flags are judged, so bytes that arrived just before a loss
    // are still delivered. After EAGAIN or EINTR the flags below decide between Lost and Idle.
    if (p.revents & POLLIN) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) return {Kind::Data, static_cast<std::size_t>(n), {}};
        // A hung-up tty reads 0 bytes at once, for ever: that is the end of the
        // device, not an idle line.
        if (n == 0) return {Kind::Lost, 0, "Device hung up"};
        if (errno != EAGAIN && errno != EINTR) return {Kind::Lost, 0, errno_text(errno)};
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return {Kind::Lost, 0, "Device hung up"};
    return {Kind::Idle, 0, {}};
}

VoidResult set_modem_line(int fd, ModemLine line, bool on) {
    int bits = line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS;
    // Both requests change just the lines in the mask, so the other modem line keeps its level and
    // no state has to be read first.
    if (ioctl_retry(fd, on ? TIOCMBIS : TIOCMBIC, &bits) < 0) return fail_errno(errno);
    return {};
}

}  // namespace pal::serial::tty
