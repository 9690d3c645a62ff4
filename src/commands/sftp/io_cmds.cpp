// Commands: sftp_list_files, sftp_read_file, sftp_write_file, sftp_create_entry, sftp_delete, sftp_rename, sftp_copy.
// The host id "LOCAL" (exactly) works on this computer's files; every other id names
// a remote session, held from the lookup to the answer.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string>

#include "app/sftp_sources.hpp"
#include "app/dispatcher.hpp"
#include "local_fs/local_fs.hpp"
#include "commands/registry.hpp"
#include "connection/sftp/client.hpp"
#include "connection/sftp/file_entry.hpp"
#include "connection/sftp/fs.hpp"
#include "connection/sftp/transfer.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/uuid.hpp"

namespace pal {
namespace {

using sftp::FileContent;
using sftp::FileEntry;
using sftp::SftpSession;

// Glues the prefix directly to the server's text, so every prefix has to bring its own separator,
// as in "Rename failed: ".
std::unexpected<Error> fail_sftp(std::string_view prefix, const sftp::SftpError& e) {
    return fail(std::string(prefix) + e.text);
}

// Fetches the whole listing, drops the "." and ".." entries a server may send, converts the rest
// and sorts them last, so the page's order does not depend on the order of the server's answer.
Result<std::vector<FileEntry>> remote_list_dir(sftp::SftpClient& client, std::string_view path) {
    // A blank path means the session's own folder; any other path goes out untrimmed.
    std::string_view remote = trim_unicode(path).empty() ? std::string_view(".") : path;
    auto listing = client.session->list_dir(remote);
    if (!listing) return fail_sftp("ReadDir init failed: ", listing.error());
    std::vector<FileEntry> out;
    out.reserve(listing->size());
    for (const auto& e : *listing)
        if (e.name != "." && e.name != "..") out.push_back(sftp::file_entry_from_remote(e));
    sftp::sort_dir_entries(out);
    return out;
}

// The first `size` bytes of an open file, all reads sent before the first answer is
// awaited. Stops at the first short answer: the rest is read one request at a time.
Result<std::vector<std::uint8_t>> prefetch(SftpSession& s, const sftp::Handle& h, std::uint64_t size) {
    // At least 1, because a read limit of 0 would leave the offset below standing still and the
    // loop would never end.
    const std::uint32_t chunk = std::max<std::uint32_t>(s.max_read_size(), 1);
    struct Pending {
        std::uint32_t length;
        std::future<sftp::SftpResult<std::vector<std::uint8_t>>> answer;
    };
    std::vector<Pending> pending;
    // With a chunk of 32768 and a size of 70000 this sends three requests: 32768 bytes at 0, 32768
    // at 32768 and 4464 at 65536. A size of 0 sends none, and the result is empty.
    for (std::uint64_t off = 0; off < size; off += chunk) {
        auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size - off));
        pending.push_back({len, s.read_async(h, off, len)});
    }
    std::vector<std::uint8_t> out;
    out.reserve(size);
    for (auto& p : pending) {
        auto r = p.answer.get();
        if (!r) return fail(r.error().to_error());
        out.insert(out.end(), r->begin(), r->end());
        // If the second of those answers brought only 1000 bytes, the result would end at 33768.
        // Appending the third would put bytes from offset 65536 there, so it is dropped and the
        // caller reads on from 33768.
        if (r->size() < p.length) break;  // the answers after it do not follow on
    }
    return out;
}

// Takes one of two ways, by the stat size. A file known to be over the whole-read limit gets a
// single read from its start and is marked truncated. Any other file is fetched by prefetch and
// then finished by read_bounded, which decides whether the content was cut.
Result<FileContent> remote_read_file(SftpSession& s, std::string_view path) {
    auto st = s.stat(path);
    if (!st) return fail_sftp("File not found or inaccessible: ", st.error());
    auto h = s.open(path, sftp::kOpenReadOnly);
    if (!h) return fail(h.error().to_error());
    // Closes the handle on every way out below, errors included, without waiting for the server's
    // answer. It refers to the handle in `h`, so it must be declared after `h` in order to be
    // destroyed before it.
    struct CloseLater {
        SftpSession& s;
        const sftp::Handle& h;
        ~CloseLater() { s.close_nowait(h); }
    } close_later{s, *h};

    FileContent out;
    // This is the size the server reported, not the number of bytes returned. Without a reported
    // size it is 0: the limit test is skipped, prefetch asks for nothing, and all content comes
    // through the single reads.
    out.size = st->size.value_or(0);
    if (st->size && *st->size > sftp::kWholeReadLimit) {
        auto chunk = s.read(*h, 0, sftp::kPartialReadSize);
        if (!chunk) return fail(chunk.error().to_error());
        out.bytes = std::move(*chunk);
        out.truncated = true;
        return out;
    }
    // The stat size says how much to ask for at once (one round trip instead of one per
    // read limit); it is not trusted to bound the read: a file that grew since, or a
    // server that sent no size, still answers at most the whole-read limit.
    auto prefix = prefetch(s, *h, out.size);
    if (!prefix) return fail(prefix.error());
    std::size_t served = 0;
    // Reading from the server resumes right behind the prefetched bytes, however few they turned
    // out to be.
    std::uint64_t offset = prefix->size();
    // The source for read_bounded: it hands out the prefetched bytes first, in pieces as large as
    // the buffer, and goes to the server only when they are used up. With 33768 prefetched bytes
    // and a 32768 byte buffer, the calls give 32768, then 1000, then the server's bytes from 33768
    // on. An empty answer is passed on as 0.
    auto read = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        if (served < prefix->size()) {
            std::size_t n = std::min(buf.size(), prefix->size() - served);
            std::copy_n(prefix->begin() + static_cast<std::ptrdiff_t>(served), n, buf.begin());
            served += n;
            return n;
        }
        // Never asks for more than the buffer holds, since the whole answer is copied into it.
        auto chunk = s.read(*h, offset, static_cast<std::uint32_t>(std::min<std::size_t>(buf.size(), s.max_read_size())));
        if (!chunk) return fail(chunk.error().to_error());
        std::copy(chunk->begin(), chunk->end(), buf.begin());
        offset += chunk->size();
        return chunk->size();
    };
    auto r = sftp::read_bounded(read, s.max_read_size());
    if (!r) return fail(r.error());
    out.bytes = std::move(r->bytes);
    out.truncated = r->truncated;
    return out;
}

// The editor's text as a private temporary file for the transfer engine.
Result<std::filesystem::path> write_upload_temp(std::string_view content) {
    auto dir = private_temp_dir();
    if (!dir) return fail(dir.error());
    auto path = *dir / ("up_" + Uuid::random_v4().to_string());
    // O_EXCL turns a name that already exists, even as a symbolic link, into an error, and mode
    // 0600 keeps the text readable by its owner only.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(errno_text(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        // One write may take only part of the text. If 4096 of 10000 bytes were taken, the next
        // round starts at 4096 with 5904 left.
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        // An interrupted call has written nothing, so the same piece is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because unlink may overwrite errno.
            int e = errno;
            ::unlink(path.c_str());
            return fail(errno_text(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because close can still report a failed write. The release keeps UniqueFd
    // from closing the same descriptor number a second time.
    if (::close(fd.release()) != 0) {
        int e = errno;
        ::unlink(path.c_str());
        return fail(errno_text(e));
    }
    // From here on the file belongs to the caller, who has to unlink it; the error paths after the
    // open have already done so.
    return path;
}

// Waits for the close and reports its failure, unlike the read path, where nothing was written
// that a failed close could concern.
VoidResult remote_create_file(SftpSession& s, std::string_view path) {
    // EXCL: an existing file is refused, never emptied.
    auto h = s.open(path, sftp::kOpenCreateNew);
    if (!h) return fail_sftp("Create file failed: ", h.error());
    if (auto c = s.close(*h); !c) return fail(c.error().to_error());
    return {};
}

VoidResult remote_copy(sftp::SftpClient& client, std::string_view src, std::string_view dst) {
    SftpSession& s = *client.session;
    // The stat gives a missing source its own message and tells a folder from a file. Folders
    // leave for copy_remote_dir before the overlap check here, which covers single files only.
    auto st = s.stat(src);
    if (!st) return fail_sftp("Source not found: ", st.error());
    if (st->is_dir()) return sftp::copy_remote_dir(client, src, dst);
    // Opening the destination for replacement would empty the source first.
    if (sftp::copy_overlap(src, dst) == sftp::CopyOverlap::Same)
        return fail("Copy refused: the destination is the source itself");
    return sftp::copy_remote_file(s, src, dst);
}

// Commands with nothing to return end here: success becomes JSON null, and an error passes through
// unchanged.
Result<Json> answer(VoidResult r) {
    if (!r) return fail(r.error());
    return Json(nullptr);
}

Result<Json> sftp_list_files(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    // Filled by exactly one of the two branches. Both give the same entry type, so the error check
    // and the JSON conversion are shared.
    Result<std::vector<FileEntry>> r;
    if (localfs::is_local_host(host_id)) {
        r = localfs::local_list_dir(path);
    } else {
        auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
        if (!handle) return fail(handle.error());
        r = remote_list_dir(handle->client(), path);
    }
    if (!r) return fail(r.error());
    return sftp::to_json(*r);
}

Result<Json> sftp_read_file(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    Result<FileContent> r;
    if (localfs::is_local_host(host_id)) {
        r = localfs::local_read_file(path);
    } else {
        // The handle has to outlive the read, as remote_read_file works on a reference to its
        // session.
        auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
        if (!handle) return fail(handle.error());
        r = remote_read_file(handle->session(), path);
    }
    if (!r) return fail(r.error());
    return sftp::to_json(*r);
}

Result<Json> sftp_write_file(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    auto content = ctx.text("content");
    if (localfs::is_local_host(host_id)) return answer(localfs::local_write_file(path, content));
    auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!handle) return fail(handle.error());
    // Written only once the session is there, so an unreachable host leaves no temporary file
    // behind.
    auto temp = write_upload_temp(content);
    if (!temp) return fail(temp.error());
    // The result is kept instead of returned at once, so that the temporary file is removed after
    // a failed upload too.
    auto r = sftp::upload_file(handle->client(), *temp, path);
    ::unlink(temp->c_str());
    return answer(std::move(r));
}

Result<Json> sftp_create_entry(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    bool is_dir = ctx.flag("isDir");
    if (localfs::is_local_host(host_id)) return answer(localfs::local_create_entry(path, is_dir));
    auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!handle) return fail(handle.error());
    // The two kinds go separate ways: a folder is made through create_remote_dir_all, while a file
    // is created empty and refused if the path exists.
    if (is_dir) return answer(sftp::create_remote_dir_all(handle->client(), path));
    return answer(remote_create_file(handle->session(), path));
}

Result<Json> sftp_delete(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto path = ctx.file_path("path");
    bool recursive = ctx.flag("recursive");
    if (localfs::is_local_host(host_id)) return answer(localfs::local_delete(path, recursive));
    auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!handle) return fail(handle.error());
    return answer(sftp::remove_remote_path(handle->client(), path, recursive));
}

Result<Json> sftp_rename(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto src = ctx.file_path("src");
    auto dst = ctx.file_path("dst");
    if (localfs::is_local_host(host_id)) return answer(localfs::local_rename(src, dst));
    auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!handle) return fail(handle.error());
    // The server does the rename in a single request on the session, and its refusal is reported
    // with its own text.
    auto r = handle->session().rename(src, dst);
    if (!r) return fail_sftp("Rename failed: ", r.error());
    return Json(nullptr);
}

// One host id covers both paths, so a copy stays within this computer or within one remote host.
Result<Json> sftp_copy(CommandContext& ctx) {
    auto host_id = ctx.text("hostId");
    auto src = ctx.file_path("src");
    auto dst = ctx.file_path("dst");
    if (localfs::is_local_host(host_id)) return answer(localfs::copy_local_file(src, dst));
    auto handle = sftp::get_or_create_sftp_session(sftp_sources(ctx.state()), host_id);
    if (!handle) return fail(handle.error());
    return answer(remote_copy(handle->client(), src, dst));
}

}  // namespace

void register_sftp_io_commands(Dispatcher& d) {
    d.add("sftp_list_files", sftp_list_files);
    d.add("sftp_read_file", sftp_read_file);
    d.add("sftp_write_file", sftp_write_file);
    d.add("sftp_create_entry", sftp_create_entry);
    d.add("sftp_delete", sftp_delete);
    d.add("sftp_rename", sftp_rename);
    d.add("sftp_copy", sftp_copy);
}

}  // namespace pal
