#pragma once
// The Linux side of a serial port: opening a tty for exclusive use, raw 8N1 at any
// baud rate, whole writes, drain and the modem lines. Everything platform-specific
// about a port sits behind this header.
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace pal::serial::tty {

// Opens `path` read-write, non-blocking, without becoming its controlling terminal,
// and takes an exclusive flock: Linux lets two programs open one tty, and root
// ignores TIOCEXCL, so the flock is what makes a port ours alone.
Result<UniqueFd> open_exclusive(const std::string& path);

// Raw 8 data bits, no parity, 1 stop bit, no flow control, at `baud`; the settings
// are read back to make sure the device took them. A baud of 0 is refused (B0 hangs up).
VoidResult configure_raw(int fd, std::uint32_t baud);

// The output baud rate the device reports.
Result<std::uint32_t> read_baud(int fd);

// The termios speed code for a rate of the standard table; nullopt for rates that
// need BOTHER.
std::optional<unsigned> standard_speed_code(std::uint32_t baud);

// Writes all of `data`, waiting for room as needed; gives up when `cancel` turns true.
VoidResult write_all(int fd, std::span<const std::uint8_t> data, const std::atomic<bool>& cancel);

// Waits until everything written has left (tcdrain; never flush, which discards).
VoidResult drain(int fd);

// A second descriptor on the same open port (it shares the flock).
Result<UniqueFd> duplicate(int fd);

// Waits up to `timeout_ms` for input and reads at most `buf.size()` bytes.
struct ReadOutcome {
    enum class Kind { Data, Idle, Lost } kind;
    std::size_t size = 0;  // Data: bytes read
    std::string error;     // Lost: why
};
ReadOutcome read_some(int fd, std::span<std::uint8_t> buf, int timeout_ms);

enum class ModemLine { Dtr, Rts };
VoidResult set_modem_line(int fd, ModemLine line, bool on);

}  // namespace pal::serial::tty
