#pragma once
// Our SFTP version 3 protocol session over one SSH channel running the "sftp"
// subsystem. Requests carry ids, so many can be in flight at once on one channel
// (transfers pipeline reads and writes); a reader thread matches each answer to its
// request. A request fails once it is on the wire and nothing has arrived on the
// session for 10 s: on a slow link the server may take far longer to answer all the
// requests in flight, and its answers coming in show it is alive.
//
// Blocking calls are for commands that do one thing at a time; the *_async calls
// return at once and let a caller keep a window of requests in flight.
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace pal::connection { class SshChannel; }

namespace pal::sftp {

class SessionWindow;  // request_window.hpp

// SFTP v3 status codes, plus our own for failures that never reached the server.
enum class Status : std::uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
    TimedOut = 0x10000,  // no answer within the request time limit
    BadReply = 0x10001,  // an answer that breaks the protocol: the session ends with it
};

// The failure of one request: its status and a text a person understands and the
// page can match ("No such file", "Permission denied", "Connection lost", ...),
// with the server's own message where it adds something.
struct SftpError {
    Status status = Status::Failure;
    std::string text;
    Error to_error() const { return Error(text); }
};

template <class T>
using SftpResult = std::expected<T, SftpError>;

// Open flags of SFTP v3.
inline constexpr std::uint32_t kOpenRead = 0x01;
inline constexpr std::uint32_t kOpenWrite = 0x02;
inline constexpr std::uint32_t kOpenAppend = 0x04;
inline constexpr std::uint32_t kOpenCreate = 0x08;
inline constexpr std::uint32_t kOpenTruncate = 0x10;
inline constexpr std::uint32_t kOpenExclusive = 0x20;
inline constexpr std::uint32_t kOpenReadOnly = kOpenRead;                                   // 1
inline constexpr std::uint32_t kOpenCreateTruncate = kOpenWrite | kOpenCreate | kOpenTruncate;  // 26
inline constexpr std::uint32_t kOpenCreateNew = kOpenWrite | kOpenCreate | kOpenExclusive;      // 42

// File attributes as the server sends them; every field is optional on the wire.
struct Attrs {
    std::optional<std::uint64_t> size;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> gid;
    std::optional<std::uint32_t> permissions;
    std::optional<std::uint32_t> atime;
    std::optional<std::uint32_t> mtime;

    // The file type by mask: a socket or block device is no folder.
    bool is_dir() const { return permissions && (*permissions & 0170000) == 0040000; }
    bool is_regular() const { return permissions && (*permissions & 0170000) == 0100000; }
    bool is_symlink() const { return permissions && (*permissions & 0170000) == 0120000; }
};

struct DirEntry {
    std::string name;  // the bytes the server sent (not necessarily UTF-8)
    Attrs attrs;
};

// One READDIR answer. A server may send any number of names per answer (one at a
// time, or "." and ".." alone first), so a batch left empty once the dots are gone
// is no end: only the end-of-file status ends a folder.
struct NameBatch {
    std::vector<DirEntry> entries;  // without "." and ".."
    bool end = false;               // the folder has no more names
};

// The server's limits (limits@openssh.com), or our defaults without the extension.
struct Limits {
    std::uint64_t max_packet = 34000;
    std::uint64_t max_read = 32768;
    std::uint64_t max_write = 32768;
    std::uint64_t max_open_handles = 0;  // 0: no limit known
};

// A file system's room as statvfs@openssh.com tells it; the counts are in blocks of
// `fragment_size` bytes (or `block_size` where a server gives no fragment size).
struct FsSpace {
    std::uint64_t block_size = 0;
    std::uint64_t fragment_size = 0;
    std::uint64_t blocks = 0;
    std::uint64_t free = 0;
    std::uint64_t available = 0;  // the free blocks this login may use
};

// An opaque handle the server gave for an open file or folder.
using Handle = std::string;

// A WRITE request whose data is put straight into the packet (see begin_write), so
// the bytes are not copied again on their way to the channel.
class WriteRequest {
public:
    // Where the data goes: room for the capacity asked for.
    std::span<std::uint8_t> data() const { return data_; }

private:
    friend class SftpSession;
    std::vector<std::uint8_t> packet_;
    std::span<std::uint8_t> data_;  // into packet_ (its memory stays put when moved)
};

class SftpSession : public std::enable_shared_from_this<SftpSession> {
public:
    // Sends INIT (version 3), waits for VERSION, notes the extensions, asks for the
    // limits where offered. The channel must already run the "sftp" subsystem.
    static SftpResult<std::shared_ptr<SftpSession>> start(std::shared_ptr<connection::SshChannel> channel,
                                                          std::chrono::milliseconds request_timeout = std::chrono::seconds(10));
    ~SftpSession();  // closes the channel; requests still waiting fail with ConnectionLost

    // "name" with version "1" etc. as the server announced them in VERSION.
    bool has_extension(std::string_view name, std::string_view version) const;
    bool has_fsync() const;         // fsync@openssh.com "1"
    bool has_posix_rename() const;  // posix-rename@openssh.com "1"
    bool has_statvfs() const;       // statvfs@openssh.com "2"
    const Limits& limits() const;
    // Largest read and write a single request may ask for (cut to the limits).
    std::uint32_t max_read_size() const;
    std::uint32_t max_write_size() const;
    bool is_alive() const;  // false once the channel has ended

    // Path requests (paths are sent exactly as given).
    SftpResult<Attrs> stat(std::string_view path);
    SftpResult<Attrs> lstat(std::string_view path);
    SftpResult<void> setstat(std::string_view path, const Attrs& attrs);
    SftpResult<void> remove(std::string_view path);
    SftpResult<void> mkdir(std::string_view path, const Attrs& attrs = {});
    SftpResult<void> rmdir(std::string_view path);
    SftpResult<void> rename(std::string_view from, std::string_view to);        // plain v3 RENAME
    SftpResult<void> posix_rename(std::string_view from, std::string_view to);  // atomic replace; needs has_posix_rename()

    // The room on the file system that holds `path`; needs has_statvfs().
    SftpResult<FsSpace> statvfs(std::string_view path);

    // Folders: the whole listing of `path` ("." and ".." left out), handle closed after.
    SftpResult<std::vector<DirEntry>> list_dir(std::string_view path);
    SftpResult<Handle> opendir(std::string_view path);
    // One READDIR batch.
    SftpResult<NameBatch> readdir(const Handle& dir);

    // Files.
    SftpResult<Handle> open(std::string_view path, std::uint32_t flags, const Attrs& attrs = {});
    SftpResult<void> close(const Handle& handle);
    // Sends CLOSE without waiting for the answer (for handles given up on a failure path).
    void close_nowait(const Handle& handle);
    SftpResult<Attrs> fstat(const Handle& handle);
    SftpResult<void> fsetstat(const Handle& handle, const Attrs& attrs);
    // needs has_fsync(). A flush answers once the disk has taken `unflushed` bytes,
    // about a second per MiB on a slow or busy disk: it is given that time (up to a
    // few minutes) beyond the session's time-out, and so are the requests sent behind it.
    SftpResult<void> fsync(const Handle& handle, std::uint64_t unflushed = 0);
    // One READ; an empty result means end of file. `length` is cut to max_read_size().
    SftpResult<std::vector<std::uint8_t>> read(const Handle& handle, std::uint64_t offset, std::uint32_t length);
    // One WRITE of at most max_write_size() bytes.
    SftpResult<void> write(const Handle& handle, std::uint64_t offset, std::span<const std::uint8_t> data);

    // Pipelined forms: the request is sent before the call returns; the future
    // becomes ready with the answer (or the time-out / ConnectionLost).
    std::future<SftpResult<std::vector<std::uint8_t>>> read_async(const Handle& handle, std::uint64_t offset,
                                                                  std::uint32_t length);
    std::future<SftpResult<void>> write_async(const Handle& handle, std::uint64_t offset,
                                              std::span<const std::uint8_t> data);
    // A WRITE at `offset` with room for `capacity` bytes (cut to max_write_size()), to
    // be filled in and sent by the next call. Its memory is a buffer the channel has
    // already sent where one is spare: large packets are not allocated afresh each time.
    WriteRequest begin_write(const Handle& handle, std::uint64_t offset, std::size_t capacity);
    // Sends the first `length` bytes of the request's data.
    std::future<SftpResult<void>> write_async(WriteRequest&& request, std::size_t length);
    std::future<SftpResult<void>> posix_rename_async(std::string_view from, std::string_view to);
    std::future<SftpResult<NameBatch>> readdir_async(const Handle& dir);
    std::future<SftpResult<Attrs>> stat_async(std::string_view path);
    std::future<SftpResult<Handle>> open_async(std::string_view path, std::uint32_t flags, const Attrs& attrs = {});
    std::future<SftpResult<Attrs>> fstat_async(const Handle& handle);
    std::future<SftpResult<void>> fsetstat_async(const Handle& handle, const Attrs& attrs);
    // needs has_fsync(); `unflushed`: bytes written since the last flush, which the
    // server's disk must take before it answers (see fsync)
    std::future<SftpResult<void>> fsync_async(const Handle& handle, std::uint64_t unflushed = 0);
    std::future<SftpResult<void>> close_async(const Handle& handle);

    // Requests sent so far (benchmarks count them).
    std::uint64_t requests_sent() const;
    // The requests in flight that every transfer on this session shares.
    SessionWindow& request_window();

    struct Impl;
    explicit SftpSession(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace pal::sftp
