#pragma once
// What travels between a session's commands, its supervisor, its reader and the
// forwarders that fill the application state.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "util/bounded_channel.hpp"

namespace pal::serial {

struct WriteBytes {
    std::string bytes;
};
struct SetDtr {
    bool level;
};
struct SetRts {
    bool level;
};
using SerialCommand = std::variant<WriteBytes, SetDtr, SetRts>;

// The reader of connection `connection` has ended; the supervisor drops a notice
// of an earlier connection.
struct ReaderExited {
    std::uint64_t connection;
};
using SupervisorInput = std::variant<SerialCommand, ReaderExited>;

struct SerialStatus {
    enum class Kind { Searching, Connected, Error };
    Kind kind;
    std::string message;  // the open error's description, for Error
};

using Chunk = std::vector<std::uint8_t>;

constexpr std::size_t kCommandCapacity = 100;
constexpr std::size_t kStatusCapacity = 10;
constexpr std::size_t kDataCapacity = 100;
constexpr std::size_t kChunkSize = 4096;

using CommandChannel = BoundedChannel<SupervisorInput>;
using StatusChannel = BoundedChannel<SerialStatus>;
using DataChannel = BoundedChannel<Chunk>;

}  // namespace pal::serial
