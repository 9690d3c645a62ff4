#pragma once
// One open serial port of a session, with the session's transmit framing. Copies
// share the port; writes and line changes take its mutex, the reader works on a
// duplicated descriptor of its own and never does.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/fd.hpp"

namespace pal::serial {

struct TxFraming {
    std::string tx_prefix;
    std::string tx_suffix;
    bool force_crlf = false;
};

// prefix + payload (+ CR LF when forced and missing) + suffix.
std::string frame_payload(const TxFraming& framing, std::string_view data);

class SerialStream {
public:
    // Opens for exclusive use at `baud`, raw 8N1, no flow control.
    static Result<SerialStream> open(const std::string& port_name, std::uint32_t baud, TxFraming framing);

    // Frames `data` and writes it in one piece, then waits for it to leave.
    // `cancel` ends a write stuck on a full output buffer.
    VoidResult write(std::string_view data, const std::atomic<bool>& cancel) const;

    VoidResult set_dtr(bool level) const;
    VoidResult set_rts(bool level) const;

    // A second descriptor for the reader (shares the open file and its flock).
    Result<UniqueFd> duplicate_for_reading() const;

    const std::string& port_name() const;

private:
    struct Port;
    SerialStream(std::shared_ptr<Port> port, TxFraming framing);

    std::shared_ptr<Port> port_;
    TxFraming framing_;
};

// A trial open with the settings of SerialStream::open, closed again at once.
VoidResult probe_serial_port(const std::string& port_name, std::uint32_t baud);

}  // namespace pal::serial
