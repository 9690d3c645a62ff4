#pragma once
// The two records the file commands answer (a listing entry and a file's content),
// the order every listing is answered in, and the size rule of every file read.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "connection/sftp/session.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pal::sftp {

struct FileEntry {
    std::string name;  // as the page gets it: file_name_text of the real bytes
    bool is_dir = false;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // whole seconds since 1970, 0 when unknown or earlier
};

struct FileContent {
    std::vector<std::uint8_t> bytes;
    bool truncated = false;
    std::uint64_t size = 0;
};

// {"name","is_dir","size","modified"} in that order.
Json to_json(const FileEntry& e);
Json to_json(const std::vector<FileEntry>& entries);
// {"data" (standard padded base64),"truncated","size"} in that order.
Json to_json(const FileContent& c);

// Folders first, then names as unsigned bytes (a prefix first).
bool listing_before(const FileEntry& a, const FileEntry& b);
// Stable: entries that compare equal keep the order they were read in.
void sort_dir_entries(std::vector<FileEntry>& entries);

// One remote listing entry as the page sees it: the folder test by file-type mask,
// absent attributes as 0, the name as file_name_text writes it.
FileEntry file_entry_from_remote(const DirEntry& entry);

// A file of at most this many bytes is answered whole; a larger one is answered by
// one read of at most kPartialReadSize bytes, marked truncated.
inline constexpr std::uint64_t kWholeReadLimit = 2 * 1024 * 1024;
inline constexpr std::uint32_t kPartialReadSize = 256 * 1024;

// Reads one chunk into `buf`; 0 means end of file.
using ChunkReader = std::function<Result<std::size_t>(std::span<std::uint8_t> buf)>;

struct BoundedBytes {
    std::vector<std::uint8_t> bytes;
    bool truncated = false;
};

// Reads a file whose size nobody vouches for: to its end when that comes within
// kWholeReadLimit bytes, else keeps only its first kPartialReadSize bytes. Memory
// never exceeds kWholeReadLimit plus one byte. `chunk` is the largest read asked for.
Result<BoundedBytes> read_bounded(const ChunkReader& read, std::size_t chunk = 64 * 1024);

}  // namespace pal::sftp
