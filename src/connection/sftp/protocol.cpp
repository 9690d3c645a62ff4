/*
 * Turns typed fields into SFTP packets and back, with integers sent high byte first. Building
 * starts with four placeholder bytes and the type, appends fields, and ends in finish, which
 * writes the length once it is known. On the way in, next_frame cuts one packet from the start of
 * a byte buffer, and a reader walks its body with one position and one failure flag shared by the
 * field reads. status_error turns status codes into readable text.
 */
#include "connection/sftp/protocol.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace pal::sftp::proto {

PacketBuilder::PacketBuilder(std::uint8_t type, std::size_t reserve) { start(type, reserve); }

PacketBuilder::PacketBuilder(std::uint8_t type, std::vector<std::uint8_t>&& storage, std::size_t reserve)
    : buf_(std::move(storage)) {
    start(type, reserve);
}

// clear keeps the capacity, so storage from an earlier packet is reused when it is big enough.
// `reserve` counts the bytes after the type. The length field is zero from here until finish fills
// it in.
void PacketBuilder::start(std::uint8_t type, std::size_t reserve) {
    buf_.clear();
    buf_.reserve(reserve + kLengthField + 1);
    buf_.resize(kLengthField);
    buf_.push_back(type);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// `size` includes the length field, so cutting to 9 bytes stores 5. A size below 4 or beyond the
// packet leaves it untouched.
void shorten_packet(std::vector<std::uint8_t>& packet, std::size_t size) {
    if (size < kLengthField || size > packet.size()) return;
    packet.resize(size);
    put_u32(packet.data(), static_cast<std::uint32_t>(size - kLengthField));
}

PacketBuilder& PacketBuilder::u8(std::uint8_t v) {
    buf_.push_back(v);
    return *this;
}

PacketBuilder& PacketBuilder::u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    buf_.insert(buf_.end(), b, b + 4);
    return *this;
}

PacketBuilder& PacketBuilder::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    return u32(static_cast<std::uint32_t>(v));
}

PacketBuilder& PacketBuilder::string(std::string_view s) {
    return string(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

PacketBuilder& PacketBuilder::string(std::span<const std::uint8_t> s) {
    u32(static_cast<std::uint32_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
    return *this;
}

// Owner and group go out as a pair, as do the two times; if half of a pair is missing, its flag
// stays clear and neither is written. The order of the writes must match PacketReader::attrs,
// because the flags alone tell which fields follow. Size and permissions give flags 0x5, then 8
// and 4 bytes.
PacketBuilder& PacketBuilder::attrs(const Attrs& a) {
    std::uint32_t flags = 0;
    if (a.size) flags |= kAttrSize;
    if (a.uid && a.gid) flags |= kAttrUidGid;
    if (a.permissions) flags |= kAttrPermissions;
    if (a.atime && a.mtime) flags |= kAttrAcModTime;
    u32(flags);
    if (flags & kAttrSize) u64(*a.size);
    if (flags & kAttrUidGid) u32(*a.uid).u32(*a.gid);
    if (flags & kAttrPermissions) u32(*a.permissions);
    if (flags & kAttrAcModTime) u32(*a.atime).u32(*a.mtime);
    return *this;
}

// The new bytes are zeroed and carry no length prefix, so a string field needs its u32 count
// appended first.
std::span<std::uint8_t> PacketBuilder::room(std::size_t n) {
    const std::size_t at = buf_.size();
    buf_.resize(at + n);
    return std::span(buf_.data() + at, n);
}

// The id takes bytes 5 to 8. A shorter packet is grown to 9 bytes so that the write stays in
// bounds; a longer one must already hold an id there, or its first field is overwritten.
void PacketBuilder::set_id(std::uint32_t id) {
    // length (4) + type (1), then the id.
    if (buf_.size() < kLengthField + 5) buf_.resize(kLengthField + 5);
    put_u32(buf_.data() + kLengthField + 1, id);
}

// The length leaves out its own four bytes: a 9-byte buffer stores 5. The buffer is moved out, so
// the builder is spent after this call.
std::vector<std::uint8_t> PacketBuilder::finish() && {
    put_u32(buf_.data(), static_cast<std::uint32_t>(buf_.size() - kLengthField));
    return std::move(buf_);
}

bool PacketReader::take(std::size_t n, const std::uint8_t*& at) {
    // Compares with the bytes left instead of adding n to pos_, a sum that a huge n could wrap.
    // With 10 bytes left, a string claiming 4,000,000,000 fails here before a span is made.
    if (!ok_ || p_.size() - pos_ < n) {
        ok_ = false;
        return false;
    }
    at = p_.data() + pos_;
    pos_ += n;
    return true;
}

bool PacketReader::u8(std::uint8_t& v) {
    const std::uint8_t* at;
    if (!take(1, at)) return false;
    v = at[0];
    return true;
}

bool PacketReader::u32(std::uint32_t& v) {
    const std::uint8_t* at;
    if (!take(4, at)) return false;
    v = (std::uint32_t(at[0]) << 24) | (std::uint32_t(at[1]) << 16) | (std::uint32_t(at[2]) << 8) | at[3];
    return true;
}

bool PacketReader::u64(std::uint64_t& v) {
    std::uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t(hi) << 32) | lo;
    return true;
}

bool PacketReader::bytes(std::span<const std::uint8_t>& s) {
    std::uint32_t n;
    const std::uint8_t* at;
    if (!u32(n) || !take(n, at)) return false;
    s = std::span(at, n);
    return true;
}

bool PacketReader::string(std::string_view& s) {
    std::span<const std::uint8_t> b;
    if (!bytes(b)) return false;
    s = std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
}

bool PacketReader::attrs(Attrs& a) {
    // Clearing first makes fields the server left out read as absent. After a short read `a` may
    // be half filled, so use it on true alone.
    a = {};
    std::uint32_t flags;
    if (!u32(flags)) return false;
    if (flags & kAttrSize) {
        std::uint64_t v;
        if (!u64(v)) return false;
        a.size = v;
    }
    if (flags & kAttrUidGid) {
        std::uint32_t uid, gid;
        if (!u32(uid) || !u32(gid)) return false;
        a.uid = uid;
        a.gid = gid;
    }
    if (flags & kAttrPermissions) {
        std::uint32_t v;
        if (!u32(v)) return false;
        a.permissions = v;
    }
    if (flags & kAttrAcModTime) {
        std::uint32_t at, mt;
        if (!u32(at) || !u32(mt)) return false;
        a.atime = at;
        a.mtime = mt;
    }
    if (flags & kAttrExtended) {
        std::uint32_t count;
        if (!u32(count)) return false;
        // Each pair takes at least 8 bytes, so a huge count fails on the first short read.
        for (std::uint32_t i = 0; i < count; ++i) {
            // Extended pairs are dropped but must be read through, since in a NAME answer the next
            // entry starts right after them.
            std::string_view type, data;
            if (!string(type) || !string(data)) return false;
        }
    }
    return true;
}

Frame next_frame(std::span<const std::uint8_t> buffer, std::size_t max_length) {
    Frame f;
    if (buffer.size() < kLengthField) return f;
    f.length = (std::uint32_t(buffer[0]) << 24) | (std::uint32_t(buffer[1]) << 16) |
               (std::uint32_t(buffer[2]) << 8) | buffer[3];
    if (f.length == 0) {
        f.kind = Frame::Kind::Malformed;
        return f;
    }
    // Checked before waiting for the body, so no bytes are collected for a packet that will be
    // refused.
    if (f.length > max_length) {
        f.kind = Frame::Kind::Oversized;
        return f;
    }
    // The bytes 00 00 00 05, a type and 4 body bytes give length 5 and total 9. With 8 of those 9
    // bytes present the kind stays NeedMore, though length is already set.
    if (buffer.size() - kLengthField < f.length) return f;
    f.kind = Frame::Kind::Packet;
    f.total = kLengthField + f.length;
    f.type = buffer[kLengthField];
    f.body = buffer.subspan(kLengthField + 1, f.length - 1);
    return f;
}

namespace {

struct StatusWords {
    Status status;
    const char* text;     // what we say
    const char* generic;  // what servers typically send for it (adds nothing)
};

constexpr std::array kWords{
    StatusWords{Status::Ok, "Success", "Success"},
    StatusWords{Status::Eof, "End of file", "End of file"},
    StatusWords{Status::NoSuchFile, "No such file", "No such file"},
    StatusWords{Status::PermissionDenied, "Permission denied", "Permission denied"},
    StatusWords{Status::Failure, "Operation failed", "Failure"},
    StatusWords{Status::BadMessage, "Bad message", "Bad message"},
    StatusWords{Status::NoConnection, "No connection", "No connection"},
    StatusWords{Status::ConnectionLost, "Connection lost", "Connection lost"},
    StatusWords{Status::OpUnsupported, "Operation unsupported", "Operation unsupported"},
    StatusWords{Status::TimedOut, "Request timed out", "Request timed out"},
};

bool same_words(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

SftpError status_error(std::uint32_t code, std::string_view server_message) {
    SftpError e;
    e.status = static_cast<Status>(code);
    const StatusWords* w = nullptr;
    for (const auto& x : kWords)
        if (static_cast<std::uint32_t>(x.status) == code) w = &x;
    // Servers' messages are outside text: keep it to one short printable line of valid
    // UTF-8, cut between characters. Every character that starts within the first
    // kMaxMessage bytes ends within the 4 bytes after them, so those suffice.
    constexpr std::size_t kMaxMessage = 200;
    std::string msg(utf8_cut(utf8_lossy(server_message.substr(0, kMaxMessage + 4)), kMaxMessage));
    for (char& c : msg)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    if (!w) {
        e.text = "Server error " + std::to_string(code);
        if (!msg.empty()) e.text += ": " + msg;
        return e;
    }
    e.text = w->text;
    // A message that repeats the code's meaning is dropped, whatever its case: Status::Failure
    // with "FAILURE" gives "Operation failed", with "disk full" it gives "Operation failed: disk
    // full".
    if (!msg.empty() && !same_words(msg, w->text) && !same_words(msg, w->generic) && !same_words(msg, "Unknown error"))
        e.text += ": " + msg;
    return e;
}

SftpError transport_error(Status status) { return status_error(static_cast<std::uint32_t>(status), {}); }

}  // namespace pal::sftp::proto
