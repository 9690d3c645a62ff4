#include "connection/sftp/file_entry.hpp"

#include <algorithm>

#include "util/encoding.hpp"
#include "util/file_names.hpp"

namespace pal::sftp {

Json to_json(const FileEntry& e) {
    Json j = Json::object();
    j["name"] = e.name;
    j["is_dir"] = e.is_dir;
    j["size"] = e.size;
    j["modified"] = e.modified;
    return j;
}

Json to_json(const std::vector<FileEntry>& entries) {
    Json arr = Json::array();
    for (const auto& e : entries) arr.push_back(to_json(e));
    return arr;
}

Json to_json(const FileContent& c) {
    Json j = Json::object();
    j["data"] = base64_encode(c.bytes);
    j["truncated"] = c.truncated;
    j["size"] = c.size;
    return j;
}

bool listing_before(const FileEntry& a, const FileEntry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    // std::string compares through char_traits<char>, whose lt is the unsigned byte order.
    return a.name < b.name;
}

void sort_dir_entries(std::vector<FileEntry>& entries) { std::stable_sort(entries.begin(), entries.end(), listing_before); }

FileEntry file_entry_from_remote(const DirEntry& entry) {
    FileEntry e;
    e.name = file_name_text(entry.name);
    e.is_dir = entry.attrs.is_dir();
    e.size = entry.attrs.size.value_or(0);
    e.modified = entry.attrs.mtime.value_or(0);  // u32 on the wire, widened without sign
    return e;
}

Result<BoundedBytes> read_bounded(const ChunkReader& read, std::size_t chunk) {
    BoundedBytes out;
    const std::size_t kChunk = std::max<std::size_t>(chunk, 1);
    // One byte past the limit is enough to know the file is too large for a whole read.
    while (out.bytes.size() <= kWholeReadLimit) {
        std::size_t have = out.bytes.size();
        std::size_t want = std::min<std::size_t>(kChunk, kWholeReadLimit + 1 - have);
        out.bytes.resize(have + want);
        auto n = read(std::span(out.bytes).subspan(have, want));
        if (!n) return fail(n.error());
        out.bytes.resize(have + *n);
        if (*n == 0) return out;
    }
    out.bytes.resize(kPartialReadSize);
    out.bytes.shrink_to_fit();
    out.truncated = true;
    return out;
}

}  // namespace pal::sftp
