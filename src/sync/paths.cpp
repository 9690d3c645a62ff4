/*
 * Pure text work on paths, touching neither file system. The join functions do no checking, so a
 * relative path has to pass check_rel_path before it reaches them. Remote joins also need the base
 * trimmed first, so that a single "/" separates the two parts.
 */
#include "sync/paths.hpp"

#include "util/text.hpp"

namespace pal::sync {

std::string_view trim_remote_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return base;
}

VoidResult check_rel_path(std::string_view rel) {
    auto refuse = [&](std::string_view why) {
        return fail("Refused path " + std::string(rel) + ": " + std::string(why));
    };
    if (rel.empty()) return refuse("it is empty");
    // An embedded NUL would cut the path short in C calls such as stat, so the name used would
    // differ from the one checked.
    if (rel.find('\0') != std::string_view::npos) return refuse("it contains a NUL character");
    if (rel.find('\\') != std::string_view::npos) return refuse("it contains \"\\\"");
    if (rel.front() == '/') return refuse("it is absolute");
    const unsigned char c0 = static_cast<unsigned char>(rel[0]);
    if (rel.size() >= 2 && rel[1] == ':' && ((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z')))
        return refuse("it begins with a drive letter");
    for (auto part : split(rel, '/')) {
        if (part.empty()) return refuse("it has an empty component");
        if (part == "..") return refuse("it leads out of its folder");
        // "." would name the base itself ("." or "./.") or a folder under another name.
        if (part == ".") return refuse("it has a \".\" component");
    }
    return {};
}

std::filesystem::path local_path_of(std::string_view local_base, std::string_view rel_path) {
    // An absolute right-hand side would replace the base in this operator, so it must have been
    // refused earlier.
    return std::filesystem::path(std::string(local_base)) / std::string(rel_path);
}

std::string remote_path_of(std::string_view base, std::string_view rel_path) {
    std::string p;
    p.reserve(base.size() + 1 + rel_path.size());
    // With the root trimmed to "", "a/b" becomes "/a/b".
    p.append(base).append("/").append(rel_path);
    return p;
}

std::string_view remote_parent(std::string_view remote_path) {
    auto slash = remote_path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return remote_path.substr(0, slash);
}

}  // namespace pal::sync
