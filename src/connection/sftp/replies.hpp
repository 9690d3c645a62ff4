#pragma once
// Decoders of the server's answers, each checked against the request it answers.
// A decoder fails in one of two ways: with the server's own failure (a STATUS), or
// with Status::BadReply for an answer that breaks the protocol (a field cut short,
// more data than the READ asked for, an answer of the wrong type). The session ends
// on the second kind: a server that sends it cannot be trusted with the next answer.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection/sftp/protocol.hpp"
#include "connection/sftp/session.hpp"

namespace pal::sftp::proto {

// Protocol version 3 allows no longer handle.
inline constexpr std::size_t kMaxHandleLength = 256;

// "Bad message from server: <why>", status BadReply.
SftpError bad_message(std::string why);

// A STATUS answer as a failure (nullopt for OK).
std::optional<SftpError> status_of(PacketReader& r);

// `type` and `r` are the answer's type and its body after the request id.
SftpResult<void> decode_status(std::uint8_t type, PacketReader& r);
SftpResult<Handle> decode_handle(std::uint8_t type, PacketReader& r);
SftpResult<Attrs> decode_attrs(std::uint8_t type, PacketReader& r);
// The answer to a READ of `requested` bytes; end of file is an empty result.
SftpResult<std::vector<std::uint8_t>> decode_data(std::uint8_t type, PacketReader& r, std::uint32_t requested);
// One READDIR batch without "." and ".."; the end-of-file status is the end of the folder.
SftpResult<NameBatch> decode_names(std::uint8_t type, PacketReader& r);

struct ServerLimits {
    std::uint64_t packet, read, write, handles;
};
SftpResult<ServerLimits> decode_limits(std::uint8_t type, PacketReader& r);

// The answer to statvfs@openssh.com.
SftpResult<FsSpace> decode_statvfs(std::uint8_t type, PacketReader& r);

using Extensions = std::vector<std::pair<std::string, std::string>>;
// The VERSION body: the version, then extension pairs (a broken last pair is ignored).
SftpResult<Extensions> decode_version(PacketReader& r, std::uint32_t our_version);

}  // namespace pal::sftp::proto
