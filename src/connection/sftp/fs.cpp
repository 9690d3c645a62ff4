#include "connection/sftp/fs.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "connection/ssh_channel.hpp"
#include "connection/ssh_connection.hpp"
#include "util/text.hpp"

namespace pal::sftp {
namespace {

using namespace std::chrono_literals;

// The shell fallback must not hold a command (and the session it has locked) for
// ever when the server never ends the exec channel.
constexpr auto kFallbackOpenTimeout = 10s;
constexpr auto kFallbackRunTimeout = 20s;

std::unexpected<Error> fail_sftp(std::string_view prefix, const SftpError& e) { return fail(std::string(prefix) + e.text); }

bool is_dot_or_dotdot(std::string_view n) { return n == "." || n == ".."; }

// Closes a file handle the copy lets go of without waiting for the answer.
class HandleGuard {
public:
    HandleGuard(SftpSession& s, Handle h) : s_(s), h_(std::move(h)) {}
    ~HandleGuard() {
        if (!released_) s_.close_nowait(h_);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;
    const Handle& get() const { return h_; }
    // Closes it now and reports the outcome.
    SftpResult<void> close() {
        released_ = true;
        return s_.close(h_);
    }

private:
    SftpSession& s_;
    Handle h_;
    bool released_ = false;
};

// Whether a STAT answer may describe a folder (without permissions nobody can tell).
bool may_be_folder(const SftpResult<Attrs>& st) { return st && (!st->permissions || st->is_dir()); }

struct MkdirFailure {
    std::string prefix;
    SftpError error;
};

// A folder with its parents over SFTP alone; a piece that exists (whatever it is)
// is passed over, and one that appears between our STAT and MKDIR counts as made.
std::expected<void, MkdirFailure> create_remote_dirs_sftp(SftpSession& s, std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::string prefix = absolute ? "/" : "";
    std::vector<std::string_view> pieces;
    for (std::string_view piece : split(path, '/'))
        if (!piece.empty()) pieces.push_back(piece);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (!prefix.empty() && prefix.back() != '/') prefix.push_back('/');
        prefix += pieces[i];
        // A file in the middle fails at the next MKDIR; the path itself must end up
        // a folder, or the caller would be told one exists where a file is.
        const bool last = i + 1 == pieces.size();
        auto st = s.stat(prefix);
        if (st && (!last || may_be_folder(st))) continue;
        if (st) return std::unexpected(MkdirFailure{prefix, SftpError{Status::Failure, "Not a directory"}});
        auto made = s.mkdir(prefix);
        if (made) continue;
        st = s.stat(prefix);
        if (st && (!last || may_be_folder(st))) continue;
        return std::unexpected(MkdirFailure{prefix, made.error()});
    }
    return {};
}

// One folder whose parent exists: only the last piece is tried, MKDIR first (a copy
// mostly makes new folders), so a deep tree costs one request per level, not one per
// level and ancestor.
std::expected<void, MkdirFailure> create_remote_dir_one(SftpSession& s, const std::string& path) {
    auto made = s.mkdir(path);
    if (made || may_be_folder(s.stat(path))) return {};
    return std::unexpected(MkdirFailure{path, made.error()});
}

std::unexpected<Error> fail_mkdir(const MkdirFailure& f) {
    return fail("Failed to create directory '" + f.prefix + "': " + f.error.text);
}

// Path pieces without empty and "." pieces; ".." is kept as a piece of its own,
// since resolving it by text would be wrong wherever a piece is a link.
std::vector<std::string_view> path_pieces(std::string_view path) {
    std::vector<std::string_view> out;
    for (auto piece : split(path, '/'))
        if (!piece.empty() && piece != ".") out.push_back(piece);
    return out;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string join_remote_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

CopyOverlap copy_overlap(std::string_view src, std::string_view dst) {
    const bool src_abs = !src.empty() && src.front() == '/';
    const bool dst_abs = !dst.empty() && dst.front() == '/';
    if (src_abs != dst_abs) return CopyOverlap::None;  // relative to a folder we do not know
    auto s = path_pieces(src);
    auto d = path_pieces(dst);
    if (d.size() < s.size()) return CopyOverlap::None;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != d[i]) return CopyOverlap::None;
    // A ".." below the source may climb out of it again: no judgement on such a path.
    for (std::size_t i = s.size(); i < d.size(); ++i)
        if (d[i] == "..") return CopyOverlap::None;
    return d.size() == s.size() ? CopyOverlap::Same : CopyOverlap::Inside;
}

VoidResult create_remote_dir_all(SftpClient& client, std::string_view path) {
    SftpSession& s = *client.session;
    if (create_remote_dirs_sftp(s, path)) return {};

    // The SFTP failure is dropped: the host's own mkdir may still manage (a server
    // that refuses MKDIR, a folder the SFTP account cannot see, ...).
    std::string command = "mkdir -p -- " + shell_single_quote(path);
    auto channel = client.connection->open_channel(kFallbackOpenTimeout);
    if (!channel) return fail("Directory creation failed: ", channel.error());
    if (auto r = (*channel)->request_exec(command, kFallbackOpenTimeout); !r)
        return fail("Directory creation failed: ", r.error());
    // Neither the output nor the exit status decides: the final STAT does.
    (void)connection::collect_exec_output(**channel, kFallbackRunTimeout);
    channel->reset();

    if (may_be_folder(s.stat(path))) return {};
    return fail("Failed to create directory via SFTP and Shell fallback");
}

// LSTAT, so a link is removed itself; inside the tree a folder entry is checked
// with LSTAT once more before it is entered, whatever the listing claimed.
VoidResult remove_remote_path(SftpClient& client, std::string_view path, bool recursive) {
    SftpSession& s = *client.session;
    // "link/" would name the folder behind a link: the link itself is what goes.
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto st = s.lstat(path);
    if (!st) return fail_sftp("Stat failed: ", st.error());
    if (!st->is_dir()) {
        if (auto r = s.remove(path); !r) return fail_sftp("Remove File failed: ", r.error());
        return {};
    }
    if (!recursive) {
        if (auto r = s.rmdir(path); !r) return fail(r.error().to_error());
        return {};
    }

    // Depth first, each level's listing on the heap: the depth of a tree is bounded
    // by memory and the server, not by the call stack.
    struct Level {
        std::string path;
        std::vector<DirEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Level> stack;
    auto listing = s.list_dir(path);
    if (!listing) return fail(listing.error().to_error());
    stack.push_back({std::string(path), std::move(*listing)});
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.entries.size()) {
            if (auto r = s.rmdir(top.path); !r) return fail(r.error().to_error());
            stack.pop_back();
            continue;
        }
        const DirEntry& e = top.entries[top.next++];
        if (is_dot_or_dotdot(e.name)) continue;
        std::string child = join_remote_path(top.path, e.name);
        bool is_dir = false;
        if (e.attrs.is_dir()) {
            auto lst = s.lstat(child);
            if (!lst) return fail(lst.error().to_error());
            is_dir = lst->is_dir();
        }
        if (!is_dir) {
            if (auto r = s.remove(child); !r) return fail(r.error().to_error());
            continue;
        }
        auto sub = s.list_dir(child);
        if (!sub) return fail(sub.error().to_error());
        stack.push_back({std::move(child), std::move(*sub)});  // `top` is not used after this
    }
    return {};
}

VoidResult copy_remote_file(SftpSession& s, std::string_view src, std::string_view dst) {
    auto in_h = s.open(src, kOpenReadOnly);
    if (!in_h) return fail_sftp("Failed to open source: ", in_h.error());
    HandleGuard in(s, std::move(*in_h));
    auto out_h = s.open(dst, kOpenCreateTruncate);
    if (!out_h) return fail_sftp("Failed to create dest: ", out_h.error());
    HandleGuard out(s, std::move(*out_h));

    constexpr std::uint32_t kCopyChunk = 1024 * 1024;  // the session cuts it to the server's read limit
    std::uint64_t offset = 0;
    for (;;) {
        auto chunk = s.read(in.get(), offset, kCopyChunk);
        if (!chunk) return fail(chunk.error().to_error());
        if (chunk->empty()) break;
        std::span<const std::uint8_t> rest(*chunk);
        while (!rest.empty()) {
            auto piece = rest.first(std::min<std::size_t>(rest.size(), s.max_write_size()));
            if (auto w = s.write(out.get(), offset, piece); !w) return fail(w.error().to_error());
            offset += piece.size();
            rest = rest.subspan(piece.size());
        }
    }
    if (s.has_fsync())
        if (auto f = s.fsync(out.get(), offset); !f) return fail(f.error().to_error());
    if (auto c = out.close(); !c) return fail(c.error().to_error());
    return {};
}

VoidResult copy_remote_dir(SftpClient& client, std::string_view src, std::string_view dst) {
    SftpSession& s = *client.session;
    switch (copy_overlap(src, dst)) {
        case CopyOverlap::Same: return fail("Copy refused: the destination is the source itself");
        case CopyOverlap::Inside: return fail("Copy refused: the destination lies inside the source folder");
        case CopyOverlap::None: break;
    }
    if (auto made = create_remote_dirs_sftp(s, dst); !made) return fail_mkdir(made.error());

    struct Level {
        std::string src, dst;
        std::vector<DirEntry> entries;
        std::size_t next = 0;
    };
    auto read_dir = [&](const std::string& path) -> Result<std::vector<DirEntry>> {
        auto listing = s.list_dir(path);
        if (!listing) return fail("Failed to read dir " + path + ": " + listing.error().text);
        return std::move(*listing);
    };
    std::vector<Level> stack;
    {
        auto listing = read_dir(std::string(src));
        if (!listing) return fail(listing.error());
        stack.push_back({std::string(src), std::string(dst), std::move(*listing)});
    }
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry& e = top.entries[top.next++];
        if (is_dot_or_dotdot(e.name)) continue;
        std::string s_path = join_remote_path(top.src, e.name);
        std::string d_path = join_remote_path(top.dst, e.name);
        if (!e.attrs.is_dir()) {
            // Links and special files are copied by reading through them.
            if (auto r = copy_remote_file(s, s_path, d_path); !r) return r;
            continue;
        }
        if (auto made = create_remote_dir_one(s, d_path); !made) return fail_mkdir(made.error());
        auto listing = read_dir(s_path);
        if (!listing) return fail(listing.error());
        stack.push_back({std::move(s_path), std::move(d_path), std::move(*listing)});  // `top` is not used after this
    }
    return {};
}

}  // namespace pal::sftp
