#include "project/standalone_files.h"
#include "support/fd_io.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "context/build_info.h"
#include "project/paths_impl.h"

namespace project {

namespace fs = std::filesystem;
using support::os_error;

namespace {

Result<fs::path> real_folder(const fs::path &folder) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(folder.c_str(), nullptr), &std::free);
    if (!real)
        return fail(os_error(errno));
    return fs::path(real.get());
}

} // namespace

bool StandaloneFiles::ComponentLess::operator()(const fs::path &a, const fs::path &b) const {
    return components(a) < components(b);
}

Status StandaloneFiles::authorize(std::string_view window, const fs::path &path) {
    return authorize(window, std::vector<fs::path>{path});
}

Status StandaloneFiles::authorize(std::string_view window, const std::vector<fs::path> &paths) {
    auto files = files_.lock();
    if (!files)
        return fail("Opened files are unavailable");
    auto entry = (*files)->find(window);
    if (entry == (*files)->end())
        entry = (*files)->emplace(std::string(window), PathSet{}).first;
    entry->second.insert(paths.begin(), paths.end());
    return {};
}

void StandaloneFiles::clear(std::string_view window) {
    auto files = files_.lock();
    if (!files)
        return;
    if (auto entry = (*files)->find(window); entry != (*files)->end())
        (*files)->erase(entry);
}

Result<bool> StandaloneFiles::contains(std::string_view window, const fs::path &path) {
    auto files = files_.lock();
    if (!files)
        return fail("Saved files are unavailable");
    auto entry = (*files)->find(window);
    return entry != (*files)->end() && entry->second.contains(path);
}

Result<fs::path> chosen_source_path(const fs::path &path) {
    auto parts = components(path);
    if (parts.empty() || (parts.size() == 1 && path.has_root_directory()))
        return fail("File needs a parent folder");
    const std::string name = parts.back();
    if (name == ".." || name == ".")
        return fail("Choose a filename");
    parts.pop_back();
    fs::path parent;
    for (const auto &part : parts)
        parent /= part;
    auto candidate = LX_TRY(real_folder(parent)) / name;
    struct stat st;
    if (::lstat(candidate.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return candidate;
        return fail(os_error(errno));
    }
    if (!S_ISREG(st.st_mode))
        return fail("Choose a regular file");
    return candidate;
}

Result<fs::path> authorized_standalone_path(StandaloneFiles &files, std::string_view window,
                                            const fs::path &path) {
    auto chosen = LX_TRY(chosen_source_path(path));
    if (!LX_TRY(files.contains(window, chosen)))
        return fail("Choose a location in the save dialog first");
    return chosen;
}

Result<Document> write_chosen_source(const fs::path &path, std::string_view content,
                                     const std::optional<std::string> &revision) {
    if (content.size() > STANDALONE_LIMIT)
        return fail("Source exceeds the size limit");
    if (revision) {
        auto current = LX_TRY(bounded_read(path, STANDALONE_LIMIT));
        if (digest(current) != *revision)
            return fail("The file changed outside Desktop");
    }
    LX_TRY_VOID(atomic_write(path, content, true));
    return Document{std::string(content), digest(content)};
}

Result<Document> StandaloneFiles::write_chosen(std::string_view window, const fs::path &path,
                                               std::string_view content, bool authorize) {
    auto files = files_.lock();
    if (!files)
        return fail("Saved files are unavailable");
    auto document = LX_TRY(write_chosen_source(path, content, std::nullopt));
    if (authorize)
        (**files)[std::string(window)].insert(path);
    return document;
}

Result<Document> save_standalone_source(StandaloneFiles &files, std::string_view window,
                                        std::string_view path, std::string_view content,
                                        std::string_view revision) {
    if (!build_info::enabled("workspace.editing") ||
        (!build_info::enabled("workspace.newFiles") && !build_info::enabled("workspace.open.files")))
        return fail("Saving opened files is disabled in this build");
    auto chosen = LX_TRY(authorized_standalone_path(files, window, fs::path(std::string(path))));
    return write_chosen_source(chosen, content, std::string(revision));
}

} // namespace project
