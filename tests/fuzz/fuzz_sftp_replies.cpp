// The SFTP reply path: a byte stream from the server cut into frames, each frame
// decoded as every kind of answer. The first four bytes are the length of the READ the
// DATA answers are checked against (and the bytes a disk's room is judged for); the
// rest is the stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "connection/sftp/replies.hpp"
#include "connection/sftp/upload_parts.hpp"
#include "fuzz_check.hpp"
#include "util/text.hpp"

using namespace pal::sftp;
using namespace pal::sftp::proto;

namespace {

constexpr std::size_t kFrameCap = 1024 * 1024 + 1024;

void decode_all(std::uint8_t type, std::span<const std::uint8_t> body, std::uint32_t requested) {
    if (type == kVersion) {
        PacketReader r(body);
        (void)decode_version(r, 3);
        return;
    }
    PacketReader head(body);
    std::uint32_t id;
    if (!head.u32(id)) return;
    auto after_id = body.subspan(4);
    {
        PacketReader r(after_id);
        (void)decode_status(type, r);
    }
    {
        PacketReader r(after_id);
        auto h = decode_handle(type, r);
        pal::fuzz::check(!h || h->size() <= kMaxHandleLength, "a handle longer than the protocol allows");
    }
    {
        PacketReader r(after_id);
        (void)decode_attrs(type, r);
    }
    {
        PacketReader r(after_id);
        auto d = decode_data(type, r, requested);
        pal::fuzz::check(!d || d->size() <= requested, "DATA longer than its READ");
        pal::fuzz::check(d || !d.error().text.empty(), "a failure without a text");
    }
    {
        PacketReader r(after_id);
        auto names = decode_names(type, r);
        if (names) {
            pal::fuzz::check(!names->end || names->entries.empty(), "names with the end of a folder");
            pal::fuzz::check(names->end == (type == kStatus), "a folder's end other than its end-of-file status");
            for (const auto& e : names->entries)
                pal::fuzz::check(e.name != "." && e.name != "..", "a dot entry listed");
        }
    }
    {
        PacketReader r(after_id);
        (void)decode_limits(type, r);
    }
    {
        PacketReader r(after_id);
        auto room = decode_statvfs(type, r);
        pal::fuzz::check(!room || type == kExtendedReply, "a disk's room read from another answer");
        // Any counts at all are judged without overflow, and a disk without room is full.
        if (room) pal::fuzz::check(room->available != 0 || too_little_space(*room, requested), "no room judged enough");
    }
    {
        // A server's STATUS message becomes one printable line of valid UTF-8 and
        // bounded length.
        PacketReader r(after_id);
        if (auto e = status_of(r)) {
            pal::fuzz::check(e->text.size() < 300, "a status text of unbounded length");
            pal::fuzz::check(pal::is_valid_utf8(e->text), "a status text that is not UTF-8");
            for (char c : e->text) pal::fuzz::check(static_cast<unsigned char>(c) >= 0x20, "a control character in a status text");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::uint32_t requested = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                                    (std::uint32_t(data[2]) << 8) | data[3];
    std::span<const std::uint8_t> stream(data + 4, size - 4);
    while (!stream.empty()) {
        Frame f = next_frame(stream, kFrameCap);
        if (f.kind != Frame::Kind::Packet) break;
        pal::fuzz::check(f.total <= stream.size() && f.body.size() + 1 + kLengthField == f.total, "a frame past its bytes");
        decode_all(f.type, f.body, requested);
        stream = stream.subspan(f.total);
    }
    return 0;
}
