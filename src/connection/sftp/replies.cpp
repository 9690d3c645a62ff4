/*
 * Turns the body of a server answer into a typed result or an error. Each decoder looks at the
 * answer type first, since a STATUS may arrive in place of the expected answer, and then reads the
 * fields in wire order through the caller's PacketReader. The reader must therefore stand just
 * after the request id, or at the version number for decode_version. Bytes left over after the
 * expected fields are not treated as an error.
 */
#include "connection/sftp/replies.hpp"

#include <algorithm>

namespace pal::sftp::proto {
namespace {

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

SftpError unexpected_answer(std::uint8_t type) {
    return bad_message("unexpected answer type " + std::to_string(type));
}

// For answers other than STATUS: a STATUS is a failure (OK included: it is no answer).
std::optional<SftpError> failure_instead_of(std::uint8_t want, std::uint8_t type, PacketReader& r) {
    if (type == want) return std::nullopt;
    if (type != kStatus) return unexpected_answer(type);
    auto e = status_of(r);
    return e ? *e : unexpected_answer(type);
}

}  // namespace

SftpError bad_message(std::string why) { return SftpError{Status::BadReply, "Bad message from server: " + why}; }

std::optional<SftpError> status_of(PacketReader& r) {
    std::uint32_t code;
    if (!r.u32(code)) return bad_message("short STATUS");
    if (code == 0) return std::nullopt;
    std::string_view msg;
    if (!r.string(msg)) msg = {};  // the message and language tag are optional in practice
    return status_error(code, msg);
}

// Here an OK status is the good outcome; decoders that expect data turn the same OK into a bad
// reply.
SftpResult<void> decode_status(std::uint8_t type, PacketReader& r) {
    if (type != kStatus) return std::unexpected(unexpected_answer(type));
    if (auto e = status_of(r)) return std::unexpected(*e);
    return {};
}

SftpResult<Handle> decode_handle(std::uint8_t type, PacketReader& r) {
    if (auto e = failure_instead_of(kHandle, type, r)) return std::unexpected(*e);
    std::string_view h;
    if (!r.string(h)) return std::unexpected(bad_message("short HANDLE"));
    // Every request on the handle carries it again.
    if (h.size() > kMaxHandleLength)
        return std::unexpected(bad_message("handle of " + std::to_string(h.size()) + " bytes"));
    return Handle(h);
}

SftpResult<Attrs> decode_attrs(std::uint8_t type, PacketReader& r) {
    if (auto e = failure_instead_of(kAttrs, type, r)) return std::unexpected(*e);
    Attrs a;
    if (!r.attrs(a)) return std::unexpected(bad_message("short ATTRS"));
    return a;
}

SftpResult<std::vector<std::uint8_t>> decode_data(std::uint8_t type, PacketReader& r, std::uint32_t requested) {
    if (type == kStatus) {
        auto e = status_of(r);
        // End of file is how a READ past the last byte is answered, so it becomes an empty
        // success. An OK status carries no data and is refused below.
        if (e && e->status == Status::Eof) return std::vector<std::uint8_t>{};
        return std::unexpected(e ? *e : unexpected_answer(type));
    }
    if (type != kData) return std::unexpected(unexpected_answer(type));
    std::span<const std::uint8_t> data;
    if (!r.bytes(data)) return std::unexpected(bad_message("short DATA"));
    // Callers size their buffers and file offsets by what they asked for.
    if (data.size() > requested)
        return std::unexpected(bad_message("DATA of " + std::to_string(data.size()) + " bytes for a READ of " +
                                           std::to_string(requested)));
    // The span points into the packet's bytes, so the data is copied to outlive them. It may be
    // shorter than `requested`; callers must go by the size of the result.
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

SftpResult<NameBatch> decode_names(std::uint8_t type, PacketReader& r) {
    if (type == kStatus) {
        auto e = status_of(r);
        // The true marks the end of the folder. An empty entry list does not: a batch holding just
        // "." and ".." also comes out empty, and reading has to go on.
        if (e && e->status == Status::Eof) return NameBatch{{}, true};
        return std::unexpected(e ? *e : unexpected_answer(type));
    }
    if (type != kName) return std::unexpected(unexpected_answer(type));
    std::uint32_t count;
    if (!r.u32(count)) return std::unexpected(bad_message("short NAME"));
    NameBatch out;
    // Never trust the count for the allocation: each entry takes at least 12 bytes.
    out.entries.reserve(std::min<std::size_t>(count, r.remaining() / 12));
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view name, longname;
        Attrs a;
        // longname is not used, but it has to be read to reach the attributes behind it. One short
        // entry fails the whole batch, including entries already decoded.
        if (!r.string(name) || !r.string(longname) || !r.attrs(a)) return std::unexpected(bad_message("short NAME"));
        if (is_dot_entry(name)) continue;
        out.entries.push_back(DirEntry{std::string(name), a});
    }
    return out;
}

SftpResult<ServerLimits> decode_limits(std::uint8_t type, PacketReader& r) {
    if (auto e = failure_instead_of(kExtendedReply, type, r)) return std::unexpected(*e);
    ServerLimits l{};
    if (!r.u64(l.packet) || !r.u64(l.read) || !r.u64(l.write) || !r.u64(l.handles))
        return std::unexpected(bad_message("short limits reply"));
    return l;
}

SftpResult<FsSpace> decode_statvfs(std::uint8_t type, PacketReader& r) {
    if (auto e = failure_instead_of(kExtendedReply, type, r)) return std::unexpected(*e);
    // Eleven counts, the five we use first; the rest (files, ids, flags, name length)
    // must be there all the same.
    FsSpace s;
    std::uint64_t rest;
    bool ok = r.u64(s.block_size) && r.u64(s.fragment_size) && r.u64(s.blocks) && r.u64(s.free) && r.u64(s.available);
    // Five counts above and six here make 88 bytes. `rest` is overwritten each time, and the loop
    // stops at the first short read.
    for (int i = 0; i < 6 && ok; ++i) ok = r.u64(rest);
    if (!ok) return std::unexpected(bad_message("short statvfs reply"));
    return s;
}

SftpResult<Extensions> decode_version(PacketReader& r, std::uint32_t our_version) {
    std::uint32_t version = 0;
    if (!r.u32(version)) return std::unexpected(bad_message("short VERSION"));
    // A higher version than ours is accepted; a lower one is refused with OpUnsupported, not as a
    // bad reply.
    if (version < our_version)
        return std::unexpected(
            SftpError{Status::OpUnsupported, "Server speaks SFTP version " + std::to_string(version) + " only"});
    Extensions out;
    while (r.remaining() > 0) {
        std::string_view name, data;
        // A failed read also makes remaining() return 0. Pairs read before the broken one are
        // kept.
        if (!r.string(name) || !r.string(data)) break;
        out.emplace_back(name, data);
    }
    return out;
}

}  // namespace pal::sftp::proto
