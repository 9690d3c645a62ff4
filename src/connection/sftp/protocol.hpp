#pragma once
// SFTP version 3 packet coding: a builder for outgoing packets and a bounds-checked
// reader for incoming ones. The reader never looks past the bytes it was given, and
// framing refuses lengths above a cap, so a hostile or broken server cannot make us
// read out of bounds or allocate without limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/sftp/session.hpp"

namespace pal::sftp::proto {

enum Type : std::uint8_t {
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kRead = 5,
    kWrite = 6,
    kLstat = 7,
    kFstat = 8,
    kSetstat = 9,
    kFsetstat = 10,
    kOpendir = 11,
    kReaddir = 12,
    kRemove = 13,
    kMkdir = 14,
    kRmdir = 15,
    kRealpath = 16,
    kStat = 17,
    kRename = 18,
    kStatus = 101,
    kHandle = 102,
    kData = 103,
    kName = 104,
    kAttrs = 105,
    kExtended = 200,
    kExtendedReply = 201,
};

// Attribute flags.
inline constexpr std::uint32_t kAttrSize = 0x00000001;
inline constexpr std::uint32_t kAttrUidGid = 0x00000002;
inline constexpr std::uint32_t kAttrPermissions = 0x00000004;
inline constexpr std::uint32_t kAttrAcModTime = 0x00000008;
inline constexpr std::uint32_t kAttrExtended = 0x80000000;

// Bytes of the length field in front of every packet.
inline constexpr std::size_t kLengthField = 4;

// Builds one packet: length, type, then fields; finish() fills in the length.
class PacketBuilder {
public:
    explicit PacketBuilder(std::uint8_t type, std::size_t reserve = 64);
    // The same in `storage`, whose memory is kept (a buffer that served before).
    PacketBuilder(std::uint8_t type, std::vector<std::uint8_t>&& storage, std::size_t reserve);
    PacketBuilder& u8(std::uint8_t v);
    PacketBuilder& u32(std::uint32_t v);
    PacketBuilder& u64(std::uint64_t v);
    PacketBuilder& string(std::string_view s);
    PacketBuilder& string(std::span<const std::uint8_t> s);
    PacketBuilder& attrs(const Attrs& a);
    // Appends `n` bytes for the caller to fill in; valid until the next append.
    std::span<std::uint8_t> room(std::size_t n);
    // Overwrites the request id at its fixed place (right after the type).
    void set_id(std::uint32_t id);
    std::size_t size() const { return buf_.size(); }
    std::vector<std::uint8_t> finish() &&;

private:
    void start(std::uint8_t type, std::size_t reserve);
    std::vector<std::uint8_t> buf_;
};

// Writes `v` big-endian at `at` (4 bytes).
void put_u32(std::uint8_t* at, std::uint32_t v);

// Cuts a finished packet to `size` bytes and sets its length field to match.
void shorten_packet(std::vector<std::uint8_t>& packet, std::size_t size);

// Reads fields from one packet body. Every read checks the bytes left; after the
// first failure every further read fails too, so callers may check once at the end.
class PacketReader {
public:
    explicit PacketReader(std::span<const std::uint8_t> body) : p_(body) {}
    bool u8(std::uint8_t& v);
    bool u32(std::uint32_t& v);
    bool u64(std::uint64_t& v);
    // A view into the body: valid as long as the bytes given to the reader.
    bool string(std::string_view& s);
    bool bytes(std::span<const std::uint8_t>& s);
    bool attrs(Attrs& a);
    std::size_t remaining() const { return ok_ ? p_.size() - pos_ : 0; }
    bool ok() const { return ok_; }

private:
    bool take(std::size_t n, const std::uint8_t*& at);
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// One frame found at the start of a byte buffer.
struct Frame {
    enum class Kind {
        NeedMore,   // not all of the packet is there yet
        Packet,     // `type` and `body` are set; `total` bytes belong to it
        Oversized,  // the length field exceeds the cap: the stream cannot be trusted
        Malformed,  // a zero length (no type byte)
    };
    Kind kind = Kind::NeedMore;
    std::size_t total = 0;
    std::uint8_t type = 0;
    std::span<const std::uint8_t> body;  // after the type byte
    std::uint32_t length = 0;            // the length field as sent
};
Frame next_frame(std::span<const std::uint8_t> buffer, std::size_t max_length);

// The failure a status code stands for: the text says what happened in words a
// person (and the page) can match, the server's own message added where it says more.
SftpError status_error(std::uint32_t code, std::string_view server_message);
SftpError transport_error(Status status);  // ConnectionLost, TimedOut, BadMessage, ...

}  // namespace pal::sftp::proto
