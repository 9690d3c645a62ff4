#pragma once
// The transfer engine: one file between the local disk and a remote host, streamed
// (memory stays bounded whatever the size) with a window of requests in flight.
// Uploads go to a temporary name, are checked by size and then swapped into place;
// a large upload is flushed from a second channel while it is written, so the final
// flush has little left. Downloads go to a temporary file beside the target, renamed
// over it on success.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connection/sftp/client.hpp"
#include "util/error.hpp"

namespace pal::sftp {

class CancelToken;  // see cancel.hpp: a per-host cancel generation

// Uploads `local` to `remote`, stopping with "Cancelled by user" once `cancel` fires.
// `times` (access and modification) are given to the new file before it takes the
// name; a server that refuses them only costs a warning in the log.
VoidResult upload_file_cancellable(SftpClient& client, const std::filesystem::path& local, std::string_view remote,
                                   const CancelToken& cancel, const std::optional<Attrs>& times = std::nullopt);
// The same with a private token nothing can fire.
VoidResult upload_file(SftpClient& client, const std::filesystem::path& local, std::string_view remote,
                       const std::optional<Attrs>& times = std::nullopt);
// Uploads of a series of files (a sync plan) one after the other, each as
// upload_file does it and each swapped into place only after the one before it.
// While one is finishing, the next small files (one write each) are already sent to
// their temporary names, spread over further channels where some are free, so the
// server's flushes overlap and it does not wait for us between files. When one
// fails, what was sent ahead is removed again: no later file is changed.
class UploadSeries {
public:
    struct Item {
        std::filesystem::path local;
        std::string remote;
        std::optional<Attrs> times;
        std::uint64_t size = 0;  // as the local file was seen
    };
    // Files sent ahead at most at any time.
    static constexpr std::size_t kMaxAhead = 8;

    explicit UploadSeries(SftpClient& client);
    ~UploadSeries();  // removes what was sent ahead and not used
    UploadSeries(const UploadSeries&) = delete;
    UploadSeries& operator=(const UploadSeries&) = delete;

    // Uploads `item`; `next` are the uploads that come right after it, in order
    // (only the first kMaxAhead are looked at).
    VoidResult upload(const Item& item, std::span<const Item> next);

private:
    struct SentAhead;
    static void send_body(SentAhead& a);
    static void undo(SentAhead& a);
    bool can_go_ahead(const Item& item) const;
    void send_more_ahead(const Item& item, std::span<const Item> next);
    void send_bodies();
    void abandon(std::size_t from = 0);
    std::shared_ptr<SftpSession> pick_session();
    void use_spares();

    SftpClient& client_;
    std::deque<std::unique_ptr<SentAhead>> ahead_;  // in the order of their turns
    std::vector<SftpClient> spares_;
    std::future<std::vector<SftpClient>> starting_;
    bool spares_asked_ = false;
};

// Copies `remote` into `local`.
VoidResult download_file(SftpClient& client, std::string_view remote, const std::filesystem::path& local);

}  // namespace pal::sftp
