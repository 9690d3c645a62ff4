#pragma once
// The parts of a single upload (upload.cpp) that the upload series (upload_series.cpp)
// puts together in its own order: the local source, the create of the temporary name,
// the requests after the last write, and the swap into place.
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "connection/sftp/cancel.hpp"
#include "connection/sftp/client.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace pal::sftp {

// Opens the local source of an upload. Only a regular file (a link counts as what it
// names): a FIFO would block the upload for ever and a device would never end.
Result<UniqueFd> open_local_source(const std::filesystem::path& local);

// Puts the finished temporary file in place of `remote`. `sent`, when given, runs
// once an atomic replace is on its way, before its answer is awaited.
VoidResult swap_into_place(SftpClient& client, const std::string& temp, std::string_view remote,
                           const std::function<void()>& sent = {});

// The target's STAT and the exclusive create of the usual temporary name, sent
// together: a small file's upload is mostly round trips.
struct PendingCreate {
    std::string temp;
    std::future<SftpResult<Attrs>> target;
    std::future<SftpResult<Handle>> handle;
};

PendingCreate send_open(SftpSession& s, std::string_view remote);

// What follows the last write on the same handle (a server takes those in order):
// the times, the flush, the size check and the close.
struct FinalRequests {
    std::optional<std::future<SftpResult<void>>> times_set, flushed;
    std::future<SftpResult<Attrs>> final_st;
    std::future<SftpResult<void>> closed;

    // `written` bytes went to the handle (the flush is given time to write them back).
    void send(SftpSession& s, const Handle& h, const std::optional<Attrs>& times, std::uint64_t written) {
        if (times) times_set = s.fsetstat_async(h, *times);
        if (s.has_fsync()) flushed = s.fsync_async(h, written);
        final_st = s.fstat_async(h);
        closed = s.close_async(h);
    }
    void wait() {
        if (closed.valid()) closed.wait();
    }
    // The answers, once every write has been answered: the file is complete and
    // `sent` bytes long, or the upload fails and the temporary file is removed.
    VoidResult check(SftpSession& s, std::string_view remote, const std::string& temp, std::uint64_t sent);
};

// After a failure. A temporary file is ours alone (made by an exclusive create) and
// nothing ever resumes it, so a failed upload takes it away again while the session
// lives: left behind it would keep a full disk full.
inline constexpr std::string_view kNoSpace = "No space left on the server";

// Whether `space` is too little for `still_to_write` more bytes (none free always is).
bool too_little_space(const FsSpace& space, std::uint64_t still_to_write);
// The text for the failed write `e` of an upload to `remote`: kNoSpace where a plain
// failure comes from a disk without room for the `still_to_write` bytes, else the
// server's own. Ask before the temporary file goes, which frees its room.
std::string write_failure_text(SftpSession& s, std::string_view remote, const SftpError& e,
                               std::uint64_t still_to_write);
// Whether the clean-up is worth trying after `e`.
bool can_clean_up_after(const SftpSession& s, const SftpError& e);
// Removes our temporary file `temp`; `open` is its handle where it is still open.
SftpResult<void> discard_temp(SftpSession& s, const std::string& temp, const Handle* open = nullptr);

// Hooks of a series of uploads (UploadSeries) into one upload.
struct SeriesHooks {
    std::function<void()> tail_sent;  // the close of the temporary file has gone out
    std::function<void()> swap_sent;  // the atomic replace has gone out
};

// One upload as upload_file_cancellable does it, telling `hooks` how far it is.
VoidResult upload_one(SftpClient& client, const std::filesystem::path& local, std::string_view remote,
                      const CancelToken& cancel, const std::optional<Attrs>& times, const SeriesHooks& hooks);

}  // namespace pal::sftp
