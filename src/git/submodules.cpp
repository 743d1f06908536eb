// How a superproject's status sees its submodules, as git's own does. A gitlink's folder that holds
// no repository matches it; one that does is compared by the commit its HEAD names and, unless the
// settings ignore it, by what its own status shows: modified content, and untracked content where
// the settings count it. git asks that status of a `git status` it starts in the submodule; we ask
// our own engine, reading the submodule by ourselves. A setting, a ".gitmodules" or a submodule in
// a form not modelled exactly sends the superproject's whole status to libgit2. git's diff weighs
// a submodule by the same settings, but for untracked content, which it counts only where asked.
#include "git/submodules.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <set>

#include "git/config_text.h"
#include "git/config_view.h"
#include "git/objects.h"
#include "git/plain_repository.h"
#include "git/sparse_checkout.h"
#include "git/status_engine.h"

namespace git {

namespace {

constexpr std::size_t GITMODULES_LIMIT = 16u << 20;

using Ignore = SubmoduleSettings::Ignore;

// git dies on any other spelling in the configuration (and only warns in ".gitmodules"): neither
// is guessed.
std::optional<Ignore> ignore_value(const std::optional<std::string> &text) {
    if (!text)
        return std::nullopt;
    if (*text == "none")
        return Ignore::None;
    if (*text == "untracked")
        return Ignore::Untracked;
    if (*text == "dirty")
        return Ignore::Dirty;
    if (*text == "all")
        return Ignore::All;
    return std::nullopt;
}

// What is checked under a setting; none for nothing at all. `untracked` is whether untracked
// content counts where the setting leaves it so.
std::optional<SubmoduleCheck> check_under(Ignore ignore, bool untracked) {
    switch (ignore) {
    case Ignore::All:
        return std::nullopt;
    case Ignore::Dirty:
        return SubmoduleCheck{false, false};
    case Ignore::Untracked:
        return SubmoduleCheck{true, false};
    case Ignore::None:
        break;
    }
    return SubmoduleCheck{true, untracked};
}

// git leaves out a submodule name that is empty or holds ".." as a path component.
bool usable_name(std::string_view name) {
    if (name.empty())
        return false;
    for (std::size_t start = 0;;) {
        auto end = name.find_first_of("/\\", start);
        if (name.substr(start, end - start) == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool is_gitlink(const IndexEntry &entry) {
    return (entry.mode & 0170000) == 0160000;
}

} // namespace

GitmodulesPlace gitmodules_place(const IndexData &index, const std::vector<StatusItem> &staged) {
    GitmodulesPlace place;
    for (const auto &entry : index.entries)
        if (entry.path == ".gitmodules") {
            place.kept = true;
            place.unmerged = place.unmerged || entry.stage() != 0;
        }
    place.kept = place.kept || std::any_of(staged.begin(), staged.end(),
                                           [](const StatusItem &item) { return item.path == ".gitmodules"; });
    return place;
}

std::optional<SubmoduleSettings> SubmoduleSettings::read(const std::string &root, const ConfigSource &config,
                                                         const GitmodulesPlace &place, bool untracked) {
    SubmoduleSettings settings;
    settings.untracked_ = untracked;
    if (auto text = config.text("diff.ignoreSubmodules")) {
        settings.base_ = ignore_value(text);
        if (!settings.base_)
            return std::nullopt;
    }
    // git reads ".gitmodules" from the working tree, else from the index, else from HEAD; the
    // last two are left to libgit2. While it is unmerged git ignores every submodule.
    if (place.unmerged)
        return std::nullopt;
    std::string text;
    switch (read_file(fs::path(root) / ".gitmodules", GITMODULES_LIMIT, false, text)) {
    case FileRead::Refused:
        return std::nullopt;
    case FileRead::Absent:
        if (place.kept)
            return std::nullopt;
        break;
    case FileRead::Read:
        break;
    }
    auto items = parse_config(text);
    if (!items)
        return std::nullopt;
    std::map<std::string, std::string, std::less<>> path_of;
    std::map<std::string, Ignore, std::less<>> ignore_of;
    for (const auto &item : *items) {
        std::string_view key = item.key;
        if (!key.starts_with("submodule."))
            continue;
        key.remove_prefix(10);
        auto dot = key.rfind('.');
        if (dot == std::string_view::npos)
            continue; // no subsection: no submodule's
        std::string name(key.substr(0, dot));
        std::string_view variable = key.substr(dot + 1);
        if (variable != "path" && variable != "ignore")
            continue;
        if (!usable_name(name))
            return std::nullopt;
        if (variable == "path") {
            if (!item.value || item.value->empty() || item.value->starts_with('-') ||
                !path_of.emplace(name, *item.value).second)
                return std::nullopt;
        } else {
            auto value = ignore_value(item.value);
            if (!value || !ignore_of.emplace(name, *value).second)
                return std::nullopt;
        }
    }
    std::set<std::string_view> paths;
    for (const auto &[name, path] : path_of) {
        if (!paths.insert(path).second)
            return std::nullopt; // two names for one path
        // The repository's configuration comes first, ".gitmodules" after it.
        std::optional<Ignore> ignore;
        if (auto configured = config.text(("submodule." + name + ".ignore").c_str())) {
            ignore = ignore_value(configured);
            if (!ignore)
                return std::nullopt;
        } else if (auto it = ignore_of.find(name); it != ignore_of.end()) {
            ignore = it->second;
        }
        if (ignore)
            settings.own_.emplace(path, *ignore);
    }
    return settings;
}

std::optional<SubmoduleSettings> SubmoduleSettings::of(git_repository &repo, const GitmodulesPlace &place) {
    const char *workdir = git_repository_workdir(&repo);
    auto config = config_snapshot(repo);
    if (!workdir || !config)
        return std::nullopt;
    WorktreeLayered layered(*config, worktree_settings(*config, git_folder(repo)));
    std::string root = workdir;
    if (root.size() > 1 && root.ends_with('/'))
        root.pop_back();
    return read(root, layered, place);
}

std::optional<SubmoduleSettings> SubmoduleSettings::of(git_repository &repo) {
    auto index = read_index(git_folder(repo) / "index", ".gitmodules");
    if (!index)
        return std::nullopt;
    GitmodulesPlace place = gitmodules_place(*index, {});
    if (!place.kept)
        if (auto head = head_oid(repo)) {
            auto commit = load_commit(repo, *head);
            if (!commit)
                return std::nullopt;
            git_tree_entry *raw = nullptr;
            int rc = git_tree_entry_bypath(&raw, commit->tree.get(), ".gitmodules");
            TreeEntry entry(raw);
            if (rc < 0 && rc != GIT_ENOTFOUND)
                return std::nullopt;
            git_error_clear();
            place.kept = rc == 0;
        }
    return of(repo, place);
}

// A submodule's own setting replaces the repository's altogether, its untracked content counted
// unless it says so. Without either, the status counts untracked content as the repository asks;
// git's diff does not count it at all.
std::optional<SubmoduleCheck> SubmoduleSettings::check(std::string_view path,
                                                       bool untracked_by_default) const {
    if (auto it = own_.find(path); it != own_.end())
        return check_under(it->second, true);
    if (base_)
        return check_under(*base_, untracked_);
    return check_under(Ignore::None, untracked_by_default);
}

std::optional<SubmoduleCheck> SubmoduleSettings::status_check(std::string_view path) const {
    return check(path, untracked_);
}

std::optional<SubmoduleCheck> SubmoduleSettings::diff_check(std::string_view path) const {
    return check(path, false);
}

bool submodule_items(const EngineRepository &repo, const IndexData &index,
                     const std::vector<StatusItem> &staged, const std::vector<std::uint32_t> &gitlinks,
                     std::vector<StatusItem> &items) {
    // Gitlinks whose folder the walk found gone or replaced: git lists them too unless the settings
    // ignore the submodule.
    constexpr unsigned GONE = GIT_STATUS_WT_DELETED | GIT_STATUS_WT_TYPECHANGE;
    std::vector<StatusItem *> gone;
    for (auto &item : items)
        if (item.status & GONE) {
            auto at = std::lower_bound(
                index.entries.begin(), index.entries.end(), item.path,
                [](const IndexEntry &entry, const std::string &path) { return entry.path < path; });
            if (at != index.entries.end() && at->path == item.path && at->stage() == 0 && is_gitlink(*at))
                gone.push_back(&item);
        }
    if (gitlinks.empty() && gone.empty())
        return true;
    auto settings =
        SubmoduleSettings::read(repo.root, repo.config, gitmodules_place(index, staged), repo.untracked);
    if (!settings)
        return false;
    for (auto *item : gone)
        if (settings->ignored(item->path))
            item->status &= ~GONE;
    std::erase_if(items, [](const StatusItem &item) { return item.status == 0; });
    for (auto i : gitlinks) {
        const IndexEntry &entry = index.entries[i];
        auto check = settings->status_check(entry.path);
        if (!check)
            continue;
        auto state = submodule_state(fs::path(repo.root) / std::string(entry.path), entry.id, *check);
        if (!state)
            return false;
        if (*state)
            items.push_back({std::string(entry.path), *state});
    }
    return true;
}

namespace {

// A submodule whose working tree is `root` opened by ourselves: none where nothing is checked out
// (no ".git"), an error where the engine does not model it.
enum class Checkout { None, Opened, Unmodelled };
Checkout open_submodule(const fs::path &root, std::optional<Plain> &plain) {
    struct stat st {};
    if (::lstat((root / ".git").c_str(), &st) != 0)
        return errno == ENOENT ? Checkout::None : Checkout::Unmodelled;
    return open_plain(root, plain, Layouts::Any) == Opened::Plain ? Checkout::Opened : Checkout::Unmodelled;
}

// What the submodule's own status shows against its HEAD under `check`: 0, WT_MODIFIED, or
// WT_MODIFIED marked UNTRACKED_CONTENT_MARK where untracked content is all. None where the engine
// does not model it.
std::optional<unsigned> content_state(Plain &plain, SubmoduleCheck check) {
    if (!check.dirty)
        return 0;
    // The status git asks of the submodule lists its untracked files as the submodule's own settings
    // say.
    bool untracked = check.untracked;
    if (auto shown = plain.config.text("status.showUntrackedFiles")) {
        if (*shown == "no")
            untracked = false;
        else if (*shown != "normal" && *shown != "all")
            return std::nullopt;
    }
    auto items = plain_items(plain, untracked);
    if (!items)
        return std::nullopt;
    bool untracked_content = false;
    for (const auto &item : *items) {
        // A submodule of its own whose only change is untracked content counts as untracked
        // content, whatever else its line says and whether or not untracked files count here.
        if (item.status & UNTRACKED_CONTENT_MARK) {
            untracked_content = true;
        } else if ((item.status & UNTRACKED_MARK) &&
                   !(item.status & ~unsigned(GIT_STATUS_WT_NEW | UNTRACKED_MARK))) {
            untracked_content = untracked_content || untracked;
        } else {
            return GIT_STATUS_WT_MODIFIED;
        }
    }
    return untracked_content ? std::optional<unsigned>(GIT_STATUS_WT_MODIFIED | UNTRACKED_CONTENT_MARK) : 0;
}

} // namespace

std::optional<unsigned> submodule_state(const fs::path &root, const ObjectId &recorded,
                                        SubmoduleCheck check) {
    std::optional<Plain> plain;
    switch (open_submodule(root, plain)) {
    case Checkout::None:
        return 0;
    case Checkout::Unmodelled:
        return std::nullopt;
    case Checkout::Opened:
        break;
    }
    // A HEAD that names no commit (an unborn branch) is not compared, as in git.
    if (plain->refs.head && *plain->refs.head != recorded)
        return GIT_STATUS_WT_MODIFIED;
    return content_state(*plain, check);
}

std::optional<SubmoduleWorktree> submodule_worktree(const fs::path &root, SubmoduleCheck check) {
    std::optional<Plain> plain;
    switch (open_submodule(root, plain)) {
    case Checkout::None:
        return SubmoduleWorktree{};
    case Checkout::Unmodelled:
        return std::nullopt;
    case Checkout::Opened:
        break;
    }
    auto state = content_state(*plain, check);
    if (!state)
        return std::nullopt;
    return SubmoduleWorktree{plain->refs.head, *state != 0};
}

} // namespace git
