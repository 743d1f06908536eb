#include "project/standalone_files.h"
#include "support/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "context/build_info.h"
#include "project/held_files.h"
#include "project/held_roots.h"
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

// What a chosen path must be by its text alone: a name in a folder.
Status chosen_name(const std::vector<std::string> &parts, const fs::path &path) {
    if (parts.empty() || (parts.size() == 1 && path.has_root_directory()))
        return fail("File needs a parent folder");
    if (parts.back() == ".." || parts.back() == ".")
        return fail("Choose a filename");
    return {};
}

// A project path as a save dialog's answer: its folder opened beneath the held root, and what
// stands at its name there a regular file or nothing, as the chosen form asks of any path.
Result<SavePlace> project_place(const fs::path &root, std::string relative) {
    if (relative.empty())
        return fail("Choose a regular file"); // the project folder itself
    auto file = open_project_file(root, relative, false);
    if (!file) {
        // A missing folder answers as canonicalising it would answer anywhere else.
        if (file.error() == "File does not exist")
            return fail(os_error(ENOENT));
        return fail(file.error());
    }
    struct stat st;
    if (::fstatat(file->folder.get(), file->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            return fail(os_error(errno));
    } else if (!S_ISREG(st.st_mode)) {
        return fail("Choose a regular file");
    }
    fs::path path = root / relative;
    return SavePlace{std::move(path), root, std::move(relative)};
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
    LX_TRY_VOID(chosen_name(parts, path));
    const std::string name = parts.back();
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

std::optional<std::string> chosen_inside(const fs::path &root, const fs::path &picked) {
    if (!picked.is_absolute())
        return std::nullopt;
    const fs::path path = picked.lexically_normal();
    if (!path_within(path, root))
        return std::nullopt;
    auto parts = components(path);
    std::string relative;
    for (std::size_t i = components(root).size(); i < parts.size(); ++i)
        relative += (relative.empty() ? "" : "/") + parts[i];
    return relative;
}

namespace {

// The deepest of `roots` that holds the path by its text, and the path beneath it: a project nested
// in another is reached beneath its own folder.
std::optional<std::pair<fs::path, std::string>> deepest_holder(const std::vector<fs::path> &roots,
                                                               const fs::path &path) {
    std::optional<std::pair<fs::path, std::string>> found;
    for (const auto &root : roots)
        if (auto relative = chosen_inside(root, path))
            if (!found || components(root).size() > components(found->first).size())
                found.emplace(root, std::move(*relative));
    return found;
}

// A place outside the window's project whose text lies in a project some window holds is that
// project's file all the same: read and written beneath the folder held for it.
SavePlace beneath_held(const SavePlace &place) {
    if (place.root && place.inside)
        return place;
    if (auto held = deepest_holder(held_project_roots(), place.path))
        return SavePlace{place.path, std::move(held->first), std::move(held->second)};
    return place;
}

} // namespace

Result<SavePlace> place_among(const std::vector<fs::path> &roots, const fs::path &picked) {
    auto holder = [&roots](const fs::path &path) { return deepest_holder(roots, path); };
    if (!roots.empty() && picked.is_absolute()) {
        LX_TRY_VOID(chosen_name(components(picked), picked));
        if (auto held = holder(picked))
            return project_place(held->first, std::move(held->second));
    }
    auto chosen = LX_TRY(chosen_source_path(picked));
    if (auto held = holder(chosen))
        return project_place(held->first, std::move(held->second));
    return SavePlace{std::move(chosen), std::nullopt, std::nullopt};
}

Result<SavePlace> place_chosen(const std::optional<fs::path> &root, const fs::path &picked) {
    auto place = LX_TRY(place_among(root ? std::vector<fs::path>{*root} : std::vector<fs::path>{}, picked));
    if (place.root)
        return place;
    // A project another window holds: its rules and links count as for its own windows, and the
    // write goes beneath its folder (`write_placed`), yet it is no file of this window's project.
    auto roots = held_project_roots();
    if (roots.empty())
        return place;
    auto held = LX_TRY(place_among(roots, picked));
    if (held.root)
        return SavePlace{std::move(held.path), std::nullopt, std::nullopt};
    return place;
}

Status write_placed(const SavePlace &chosen, std::string_view bytes) {
    const SavePlace place = beneath_held(chosen);
    if (place.root && place.inside)
        return write_file(*place.root, *place.inside, bytes, true);
    return atomic_write(place.path, bytes, true);
}

Result<fs::path> authorized_standalone_path(StandaloneFiles &files, std::string_view window,
                                            const fs::path &path) {
    auto chosen = LX_TRY(chosen_source_path(path));
    if (!LX_TRY(files.contains(window, chosen)))
        return fail("Choose a location in the save dialog first");
    return chosen;
}

Result<std::string> read_chosen(const fs::path &path, std::uint64_t limit) {
    const SavePlace place = beneath_held(SavePlace{path, std::nullopt, std::nullopt});
    if (place.root && place.inside)
        return read_file(*place.root, *place.inside, limit);
    return bounded_read(place.path, limit);
}

Result<Document> write_chosen_source(const fs::path &path, std::string_view content,
                                     const std::optional<std::string> &revision) {
    return write_chosen_source(SavePlace{path, std::nullopt, std::nullopt}, content, revision);
}

Result<Document> write_chosen_source(const SavePlace &chosen, std::string_view content,
                                     const std::optional<std::string> &revision) {
    const SavePlace place = beneath_held(chosen);
    if (content.size() > STANDALONE_LIMIT)
        return fail("Source exceeds the size limit");
    if (revision) {
        auto current =
            LX_TRY(place.root && place.inside ? read_file(*place.root, *place.inside, STANDALONE_LIMIT)
                                              : bounded_read(place.path, STANDALONE_LIMIT));
        if (digest(current) != *revision)
            return fail("The file changed outside Desktop");
    }
    LX_TRY_VOID(write_placed(place, content));
    return Document{std::string(content), digest(content)};
}

Result<Document> StandaloneFiles::write_chosen(std::string_view window, const SavePlace &place,
                                               std::string_view content, bool authorize) {
    auto files = files_.lock();
    if (!files)
        return fail("Saved files are unavailable");
    auto document = LX_TRY(write_chosen_source(place, content, std::nullopt));
    if (authorize)
        (**files)[std::string(window)].insert(place.path);
    return document;
}

Result<Document> save_standalone_source(StandaloneFiles &files, std::string_view window,
                                        std::string_view path, std::string_view content,
                                        std::string_view revision, Workspace *workspace) {
    if (!build_info::enabled("workspace.editing") ||
        (!build_info::enabled("workspace.newFiles") && !build_info::enabled("workspace.open.files")))
        return fail("Saving opened files is disabled in this build");
    auto chosen = LX_TRY(authorized_standalone_path(files, window, fs::path(std::string(path))));
    SavePlace place{chosen, std::nullopt, std::nullopt};
    if (workspace) {
        // The workspace lock is taken after the grant's lock is released, as the lock order asks.
        std::optional<fs::path> root = LX_TRY(workspace->lock(window)).root();
        if (auto relative = root ? chosen_inside(*root, chosen) : std::nullopt)
            place = SavePlace{chosen, root, std::move(relative)};
    }
    return write_chosen_source(place, content, std::string(revision));
}

} // namespace project
