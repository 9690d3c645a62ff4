/*
 * Opens and configures a serial port and lets copies of a stream share it through one Port.
 * Writes, line changes and duplication take that Port's mutex, so they run one at a time, while
 * reading goes through a duplicated descriptor.
 */
#include "serial/stream.hpp"

#include <mutex>

#include "serial/tty_port.hpp"

namespace pal::serial {

struct SerialStream::Port {
    std::string name;
    std::mutex mutex;
    UniqueFd fd;
};

// With prefix "<", suffix ">" and force_crlf, "AT" becomes "<AT\r\n>". Only the data's own ending
// is tested, so a bare "\n" still gets the full pair after it.
std::string frame_payload(const TxFraming& framing, std::string_view data) {
    std::string frame = framing.tx_prefix;
    frame += data;
    if (framing.force_crlf && !data.ends_with("\r\n")) frame += "\r\n";
    frame += framing.tx_suffix;
    return frame;
}

namespace {

Result<UniqueFd> open_configured(const std::string& port_name, std::uint32_t baud) {
    // Refused before the port is touched, since termios takes a zero rate as a hang-up.
    if (baud == 0) return fail("Invalid baud rate 0");
    auto fd = tty::open_exclusive(port_name);
    if (!fd) return fail(fd.error());
    if (auto r = tty::configure_raw(fd->get(), baud); !r) return fail(r.error());
    return fd;
}

}  // namespace

SerialStream::SerialStream(std::shared_ptr<Port> port, TxFraming framing)
    : port_(std::move(port)), framing_(std::move(framing)) {}

Result<SerialStream> SerialStream::open(const std::string& port_name, std::uint32_t baud, TxFraming framing) {
    auto fd = open_configured(port_name, baud);
    if (!fd) return fail(fd.error());
    auto port = std::make_shared<Port>();
    port->name = port_name;
    port->fd = std::move(*fd);
    return SerialStream(std::move(port), std::move(framing));
}

VoidResult SerialStream::write(std::string_view data, const std::atomic<bool>& cancel) const {
    const std::string frame = frame_payload(framing_, data);
    // Held through the drain, so frames from two writers cannot mix and a line change waits until
    // the frame has gone out.
    std::lock_guard g(port_->mutex);
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    if (auto r = tty::write_all(port_->fd.get(), bytes, cancel); !r) return r;
    return tty::drain(port_->fd.get());
}

VoidResult SerialStream::set_dtr(bool level) const {
    std::lock_guard g(port_->mutex);
    return tty::set_modem_line(port_->fd.get(), tty::ModemLine::Dtr, level);
}

VoidResult SerialStream::set_rts(bool level) const {
    std::lock_guard g(port_->mutex);
    return tty::set_modem_line(port_->fd.get(), tty::ModemLine::Rts, level);
}

// The caller owns the duplicate and can wait on it without this mutex, so reading does not hold up
// writers.
Result<UniqueFd> SerialStream::duplicate_for_reading() const {
    std::lock_guard g(port_->mutex);
    return tty::duplicate(port_->fd.get());
}

// Needs no lock: the name is set in open() before the Port is shared and is not changed
// afterwards.
const std::string& SerialStream::port_name() const { return port_->name; }

VoidResult probe_serial_port(const std::string& port_name, std::uint32_t baud) {
    // Opened and configured just as for a session, so the same errors show up; the descriptor is
    // given up on return.
    auto fd = open_configured(port_name, baud);
    if (!fd) return fail(fd.error());
    return {};
}

}  // namespace pal::serial
