// Path rules that keep every file access of a command inside the window's project folder.
#include <cerrno>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "project/paths_impl.h"
#include "project/project.h"
#include "support/utf8.h"

namespace project {

namespace {

constexpr const char *OUTSIDE = "Path must stay inside the project";
constexpr const char *SYMBOLIC_LINK = "Symbolic links are outside the project file scope";

bool is_git_folder(std::string_view segment) {
    if (segment.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = segment[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ".git"[i])
            return false;
    }
    return true;
}

} // namespace

// A path's components as compared for equality: repeated and trailing separators and "." after
// the first component are not components.
std::vector<std::string> components(const fs::path &path) {
    std::vector<std::string> out;
    for (const auto &part : path) {
        const std::string &text = part.native();
        if (text.empty() || (text == "." && !out.empty()))
            continue;
        out.push_back(text);
    }
    return out;
}

// The last component, if it is a name: none for a root or a path ending in "..".
std::optional<std::string> file_name(const fs::path &path) {
    auto parts = components(path);
    if (parts.empty())
        return std::nullopt;
    const std::string &last = parts.back();
    if (last == ".." || last == "." || last == "/")
        return std::nullopt;
    return last;
}

bool same_path(const fs::path &a, const fs::path &b) {
    return components(a) == components(b);
}

bool path_within(const fs::path &path, const fs::path &folder) {
    auto inner = components(path);
    auto outer = components(folder);
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

Result<fs::path> resolve(const fs::path &root, std::string_view relative) {
    if (relative.empty() || relative.find('\0') != std::string_view::npos ||
        relative.find('\\') != std::string_view::npos)
        return fail(OUTSIDE);
    std::vector<std::string_view> segments;
    for (size_t start = 0;;) {
        size_t slash = relative.find('/', start);
        std::string_view segment =
            relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (segment.empty() || segment == "." || segment == ".." || is_git_folder(segment))
            return fail(OUTSIDE);
        segments.push_back(segment);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }

    // Each existing step is inspected without following links, so a link anywhere on the way,
    // even one pointing back inside the project, cannot carry the access elsewhere.
    fs::path built = root;
    bool missing = false;
    for (std::string_view segment : segments) {
        built /= segment;
        if (missing)
            continue; // nothing exists below a missing folder
        struct stat info;
        if (::lstat(built.c_str(), &info) == 0) {
            if (S_ISLNK(info.st_mode))
                return fail(SYMBOLIC_LINK);
        } else if (errno == ENOENT) {
            missing = true;
        } else {
            return fail(std::generic_category().message(errno));
        }
    }
    return built;
}

Result<fs::path> canonical_root(const fs::path &path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec)
        return fail(ec.message());
    struct stat info;
    if (::stat(canonical.c_str(), &info) != 0)
        return fail(std::generic_category().message(errno));
    if (!S_ISDIR(info.st_mode) || canonical == canonical.root_path())
        return fail("Choose a project folder");
    return canonical;
}

bool is_dotfile(const fs::path &path) {
    auto name = file_name(path);
    return name && support::is_utf8(*name) && !name->empty() && name->front() == '.';
}

std::optional<std::string> extension(const fs::path &path) {
    auto name = file_name(path);
    if (!name)
        return std::nullopt;
    size_t dot = name->rfind('.');
    if (dot == std::string::npos || dot == 0)
        return std::nullopt;
    std::string ext = name->substr(dot + 1);
    if (!support::is_utf8(ext))
        return std::nullopt;
    for (char &c : ext)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

} // namespace project
