// The per-window project map. One mutex serialises every project file operation of the process;
// it is taken before the mutex of project::StandaloneFiles and never while that one is held.
#include "project/project.h"

namespace project {

namespace {
constexpr const char *UNAVAILABLE = "Workspace is unavailable";
}

// A command holds the project lock for its whole run, serialising it with every file operation,
// and changes the map only through `set`: an exception from its work (a library's, a bound not met)
// ends that command with the exception's text, and leaves the map, and every other window's
// commands, as they were. Only a change of the map that fails part way makes it unavailable.
WindowProject::WindowProject(support::Guarded<WorkspaceRoots>::Lock lock, WorkspaceRoots::iterator entry)
    : lock_(std::move(lock)), entry_(entry) {
    lock_.spare();
}

void WindowProject::set(std::optional<fs::path> root) {
    try {
        entry_->second.hold = root ? RootHold(*root) : RootHold();
        entry_->second.root = std::move(root);
    } catch (...) {
        lock_.poison();
        throw;
    }
}

bool WindowProject::has_other_project_within(const fs::path &path) const {
    for (auto it = lock_->begin(); it != lock_->end(); ++it) {
        if (it != entry_ && it->second.root && path_within(*it->second.root, path))
            return true;
    }
    return false;
}

Result<WindowProject> Workspace::lock(std::string_view label) {
    auto lock = roots_.lock();
    if (!lock)
        return fail(UNAVAILABLE);
    auto entry = (*lock)->find(label);
    if (entry == (*lock)->end())
        entry = (*lock)->emplace(std::string(label), WindowRoot{}).first;
    return WindowProject(std::move(*lock), entry);
}

Result<std::optional<std::string>> Workspace::owner(const fs::path &root) {
    auto lock = roots_.lock();
    if (!lock)
        return fail(UNAVAILABLE);
    for (const auto &[label, window] : **lock) {
        if (window.root && same_path(*window.root, root))
            return label;
    }
    return std::nullopt;
}

void Workspace::remove(std::string_view label) {
    // A poisoned map keeps the entry: there is no one to report the failure to.
    if (auto lock = roots_.lock()) {
        if (auto entry = (*lock)->find(label); entry != (*lock)->end())
            (*lock)->erase(entry);
    }
}

Result<fs::path> selected(const std::optional<fs::path> &root) {
    if (!root)
        return fail("Open a project first");
    return *root;
}

Result<fs::path> selected_for(const std::optional<fs::path> &window_root,
                              const std::optional<fs::path> &requested) {
    if (!window_root)
        return fail("Open a project first");
    // Compared as sent: the interface echoes the root it was given, so a different spelling
    // means it is acting on a project this window no longer shows.
    if (requested && !same_path(*requested, *window_root))
        return fail("The active project changed");
    return *window_root;
}

} // namespace project
