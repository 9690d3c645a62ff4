#pragma once
// Files dropped on the window from another program: the file: URIs of a text/uri-list
// turned into local paths, and dropped folders walked into the files they hold.
// Needs no display; the window runs the walk on a worker thread.
//
// Rules of the walk:
// - Only regular files and folders are taken. A dropped link is taken as what it names;
//   inside a dropped folder a link to a file is taken, a link to a folder is not
//   followed (so the walk cannot loop), and a folder reached twice (a bind mount of an
//   ancestor) is refused.
// - Named pipes, sockets and devices are refused: an upload of one would hang or never end.
// - Paths keep their bytes, UTF-8 or not; the payload writes them as file_name_text,
//   which the upload command reads back into the same bytes.
// - Each refused entry carries its path, its name and the reason, so the page can show
//   what was left out; nothing is dropped silently.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pal::interop {

struct DroppedFile {
    std::string local_path;       // absolute path of the file (its bytes, as all three)
    std::string name;             // its own name
    std::string upload_rel_path;  // folder path relative to the drop: "" for a dropped file; "proj", "proj/src"
};

struct RefusedEntry {
    std::string local_path;  // as UTF-8, invalid bytes as U+FFFD
    std::string name;
    std::string error;
};

struct DropWalk {
    std::vector<DroppedFile> files;
    // Folders of a dropped tree that no file's upload makes (nothing below them is
    // taken), as their folder path relative to the drop: "proj/empty".
    std::vector<std::string> empty_folders;
    std::vector<RefusedEntry> refused;
};

// Local paths (raw bytes) of the file: URIs of a text/uri-list; a URI of another scheme
// or of another host is refused. Comment lines and blank lines are skipped.
struct DropUris {
    std::vector<std::string> paths;
    std::vector<RefusedEntry> refused;
};
DropUris parse_uri_list(std::string_view uri_list);

// Blocking: reads the file system. Entries of each folder come in byte order of their names.
DropWalk walk_dropped(std::span<const std::string> paths);

// The "files-dropped" payload: {x, y, files: [{localPath, name, uploadRelPath}],
// emptyFolders: [uploadRelPath], refused: [{localPath, name, error}]}; x and y in CSS
// pixels of the page's viewport.
Json files_dropped_payload(double x, double y, const DropWalk& walk);

}  // namespace pal::interop
