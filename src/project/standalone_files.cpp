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

// What stands at `name` in `folder` is a regular file or nothing, as a chosen path must be.
Status file_or_nothing(int folder, const char *name) {
    struct stat st;
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Status() : Status(fail(os_error(errno)));
    if (!S_ISREG(st.st_mode))
        return fail("Choose a regular file");
    return {};
}

// A project path as a save dialog's answer: its folder opened beneath the held root, and what
// stands at its name there a regular file or nothing, as the chosen form asks of any path.
Result<SavePlace> project_place(const fs::path &root, std::string relative) {
    if (relative.empty())
        return fail("Choose a regular file"); // the project folder itself
    auto place = project_file_place(root, relative);
    if (!place) {
        // A missing folder answers as canonicalising it would answer anywhere else.
        if (place.error() == "File does not exist")
            return fail(os_error(ENOENT));
        return fail(place.error());
    }
    LX_TRY_VOID(file_or_nothing(place->opened->folder.get(), place->opened->name.c_str()));
    return place;
}

// The chosen form of a path, with its folder opened once at that form: the check of what stands at
// its name, and every read and write of the place, go through that one opening.
Result<SavePlace> chosen_place(const fs::path &path) {
    auto parts = components(path);
    LX_TRY_VOID(chosen_name(parts, path));
    std::string name = parts.back();
    parts.pop_back();
    fs::path parent;
    for (const auto &part : parts)
        parent /= part;
    auto real = LX_TRY(real_folder(parent));
    fs::path chosen = real / name;
    support::Descriptor folder(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno != EACCES)
            return fail(os_error(errno));
        // A folder that may be passed through but not read is named by its text alone, and read
        // and written by it as the file layer does.
        LX_TRY_VOID(file_or_nothing(AT_FDCWD, chosen.c_str()));
        return SavePlace{std::move(chosen), std::nullopt, std::nullopt, nullptr};
    }
    LX_TRY_VOID(file_or_nothing(folder.get(), name.c_str()));
    auto opened =
        std::make_shared<const ProjectFile>(ProjectFile{std::move(folder), std::move(real), std::move(name)});
    return SavePlace{std::move(chosen), std::nullopt, std::nullopt, std::move(opened)};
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
    return LX_TRY(chosen_place(path)).path;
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
// project's file all the same: read and written beneath the folder held for it. A place opened
// already was placed among the held projects when it was opened.
SavePlace beneath_held(const SavePlace &place) {
    if (place.opened || (place.root && place.inside))
        return place;
    if (auto held = deepest_holder(held_project_roots(), place.path))
        return SavePlace{place.path, std::move(held->first), std::move(held->second), nullptr};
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
    auto chosen = LX_TRY(chosen_place(picked));
    if (auto held = holder(chosen.path))
        return project_place(held->first, std::move(held->second));
    return chosen;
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
        return SavePlace{std::move(held.path), std::nullopt, std::nullopt, std::move(held.opened)};
    return place;
}

namespace {

// The folder of a place and the file's name there, opened once for its read and its write: the
// place's own opening, else beneath the held project its text lies in, else its parent folder (a
// missing one answers as a read of the file would).
Result<std::shared_ptr<const ProjectFile>> opened_folder(const SavePlace &chosen) {
    if (chosen.opened)
        return chosen.opened;
    const SavePlace place = beneath_held(chosen);
    if (place.root && place.inside)
        return std::make_shared<const ProjectFile>(
            LX_TRY(open_project_file(*place.root, *place.inside, false)));
    auto name = file_name(place.path);
    const fs::path parent = place.path.parent_path();
    support::Descriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!name || (!folder.valid() && (errno == ENOENT || errno == ENOTDIR)))
        return fail("File does not exist");
    if (!folder.valid())
        return fail(os_error(errno));
    return std::make_shared<const ProjectFile>(ProjectFile{std::move(folder), parent, std::move(*name)});
}

} // namespace

Status write_placed(const SavePlace &chosen, std::string_view bytes) {
    if (const auto &file = chosen.opened)
        return write_at(file->folder.get(), file->shown_folder, file->name, bytes, true);
    const SavePlace place = beneath_held(chosen);
    if (place.root && place.inside)
        return write_file(*place.root, *place.inside, bytes, true);
    return atomic_write(place.path, bytes, true);
}

Result<std::string> read_placed(const SavePlace &chosen, std::uint64_t limit) {
    if (const auto &file = chosen.opened)
        return read_at(file->folder.get(), file->name, limit);
    const SavePlace place = beneath_held(chosen);
    if (place.root && place.inside)
        return read_file(*place.root, *place.inside, limit);
    return bounded_read(place.path, limit);
}

Result<SavePlace> project_file_place(const fs::path &root, std::string_view relative) {
    auto file = LX_TRY(open_project_file(root, relative, false));
    return SavePlace{root / relative, root, std::string(relative),
                     std::make_shared<const ProjectFile>(std::move(file))};
}

Result<fs::path> authorized_standalone_path(StandaloneFiles &files, std::string_view window,
                                            const fs::path &path) {
    auto chosen = LX_TRY(chosen_source_path(path));
    if (!LX_TRY(files.contains(window, chosen)))
        return fail("Choose a location in the save dialog first");
    return chosen;
}

Result<std::string> read_chosen(const fs::path &path, std::uint64_t limit) {
    return read_placed(SavePlace{path, std::nullopt, std::nullopt, nullptr}, limit);
}

Result<Document> write_chosen_source(const fs::path &path, std::string_view content,
                                     const std::optional<std::string> &revision) {
    return write_chosen_source(SavePlace{path, std::nullopt, std::nullopt, nullptr}, content, revision);
}

Result<Document> write_chosen_source(const SavePlace &place, std::string_view content,
                                     const std::optional<std::string> &revision) {
    if (content.size() > STANDALONE_LIMIT)
        return fail("Source exceeds the size limit");
    if (!revision) {
        LX_TRY_VOID(write_placed(place, content));
        return Document{std::string(content), digest(content)};
    }
    // The file compared is the file replaced: both through the one folder opened for them.
    auto file = LX_TRY(opened_folder(place));
    auto current = LX_TRY(read_at(file->folder.get(), file->name, STANDALONE_LIMIT));
    if (digest(current) != *revision)
        return fail("The file changed outside Desktop");
    LX_TRY_VOID(write_at(file->folder.get(), file->shown_folder, file->name, content, true));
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
    SavePlace place{chosen, std::nullopt, std::nullopt, nullptr};
    if (workspace) {
        // The workspace lock is taken after the grant's lock is released, as the lock order asks.
        std::optional<fs::path> root = LX_TRY(workspace->lock(window)).root();
        if (auto relative = root ? chosen_inside(*root, chosen) : std::nullopt)
            place = SavePlace{chosen, root, std::move(relative), nullptr};
    }
    return write_chosen_source(place, content, std::string(revision));
}

} // namespace project
