#pragma once
// The transfer engine: one file between the local disk and a remote host, streamed
// (memory stays bounded whatever the size) with a window of requests in flight.
// Uploads go to a temporary name, are checked by size and then swapped into place;
// a large upload is flushed from a second channel while it is written, so the final
// flush has little left. Downloads go to a temporary file beside the target, renamed
// over it on success.
#include <filesystem>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection/sftp/client.hpp"
#include "util/error.hpp"

namespace pal::sftp {

class CancelToken;  // see transfer.cpp / cancel.hpp: a per-host cancel generation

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
// While one is finishing, the next small file (one write) is already sent to its
// temporary name, so the server does not wait for us between files. When the one
// before fails, what was sent ahead is removed again: no later file is changed.
class UploadSeries {
public:
    struct Item {
        std::filesystem::path local;
        std::string remote;
        std::optional<Attrs> times;
        std::uint64_t size = 0;  // as the local file was seen
    };
    explicit UploadSeries(SftpClient& client);
    ~UploadSeries();  // removes what was sent ahead and not used
    UploadSeries(const UploadSeries&) = delete;
    UploadSeries& operator=(const UploadSeries&) = delete;

    // Uploads `item`; `next`, when given, is the upload that comes right after it.
    VoidResult upload(const Item& item, const Item* next);

private:
    struct Ahead;
    bool can_go_ahead(const Item& item) const;
    void begin_ahead(const Item& next);
    void send_ahead_body();
    void abandon();

    SftpClient& client_;
    std::unique_ptr<Ahead> ahead_;
};

// Copies `remote` into `local`.
VoidResult download_file(SftpClient& client, std::string_view remote, const std::filesystem::path& local);

}  // namespace pal::sftp
