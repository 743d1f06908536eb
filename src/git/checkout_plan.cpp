// The gitlinks and nested repositories of a branch switch (checkout_plan_impl.h).
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "git/checkout_plan_impl.h"
#include "git/switch_journal.h"
#include "git/working_tree.h"
#include "support/fd_io.h"
#include "support/random.h"

namespace git {

namespace {

// What one tree holds at a path the switch changes (nothing where it holds a folder there).
struct Side {
    bool present = false;
    std::uint32_t mode = 0;
    git_oid id{};

    bool gitlink() const { return present && mode == GIT_FILEMODE_COMMIT; }
};

struct Sides {
    Side from, to;
};

// git's comparison of an index entry with a tree's: the same mode and object, or nothing in both.
bool same(const git_index_entry *entry, const Side &side) {
    if (!entry || !side.present)
        return !entry && !side.present;
    return entry->mode == side.mode && git_oid_equal(&entry->id, &side.id);
}

bool below(std::string_view path, std::string_view folder) {
    return path.size() > folder.size() && path[folder.size()] == '/' && path.starts_with(folder);
}

// The folders above `path`, outermost first: "a" and "a/b" for "a/b/c".
std::vector<std::string_view> folders_above(std::string_view path) {
    std::vector<std::string_view> out;
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        out.push_back(path.substr(0, slash));
    return out;
}

// The working tree as the plan asks about it, beneath the switch's opening of the project folder,
// never following a link at the path asked about. A switch asks about the same few folders for many
// paths: their answers are kept.
class Disk {
public:
    explicit Disk(WorkingTree &tree) : tree_(tree) {}

    enum class Kind { missing, folder, other };
    Kind at(std::string_view path) const {
        auto look = tree_.look(path);
        if (!look || look->kind != WorkingTree::Look::Found)
            return Kind::missing;
        return S_ISDIR(look->st.st_mode) ? Kind::folder : Kind::other;
    }

    // A ".git" of any kind in the folder: a repository of its own, or what git would take for one.
    bool holds_git(std::string_view folder) {
        auto [known, added] = holds_git_.try_emplace(std::string(folder), false);
        if (added) {
            auto look = tree_.look(std::string(folder) + "/.git");
            known->second = look && look->kind == WorkingTree::Look::Found;
        }
        return known->second;
    }

    bool empty(std::string_view folder) const {
        auto opened = tree_.folder(folder);
        if (!opened)
            return false;
        auto names = support::folder_names(*opened);
        return names && names->empty();
    }

    // A ".git" anywhere in the folder or below it; a folder that cannot be read, or more than a
    // switch looks through, counts as one. Folders are taken one at a time, through the tree, which
    // keeps few open however deep they go.
    bool repository_within(std::string_view folder) const {
        std::vector<std::string> waiting{std::string(folder)};
        std::size_t budget = ITEMS_LIMIT;
        while (!waiting.empty()) {
            const std::string path = std::move(waiting.back());
            waiting.pop_back();
            auto opened = tree_.folder(path);
            if (!opened)
                return true;
            auto names = support::folder_names(*opened);
            if (!names || names->size() > budget)
                return true;
            budget -= names->size();
            for (const auto &name : *names) {
                if (name == ".git")
                    return true;
                struct stat st {};
                if (::fstatat(*opened, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return true;
                if (S_ISDIR(st.st_mode))
                    waiting.push_back(path + "/" + name);
            }
        }
        return false;
    }

private:
    // As many items as the plan's own walk of a folder a file replaces looks through.
    static constexpr std::size_t ITEMS_LIMIT = 200'000;
    WorkingTree &tree_;
    std::unordered_map<std::string, bool> holds_git_;
};

bool index_gitlink(git_index &index, std::string_view path) {
    const git_index_entry *entry = git_index_get_bypath(&index, std::string(path).c_str(), 0);
    return entry && entry->mode == GIT_FILEMODE_COMMIT;
}

// The paths of a refusal, quoted; a long list cut short.
std::string listed(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    constexpr std::size_t SHOWN = 5;
    std::string text;
    for (std::size_t k = 0; k < paths.size() && k < SHOWN; ++k)
        text += (k ? ", \"" : "\"") + paths[k] + "\"";
    if (paths.size() > SHOWN)
        text += " and " + std::to_string(paths.size() - SHOWN) + " more";
    return text;
}

} // namespace

Result<CheckoutPlan> CheckoutPlan::make(git_repository &repository, git_index &index, git_tree *from,
                                        git_tree &to, const std::function<bool(std::string_view)> &written,
                                        const std::string &branch, WorkingTree &tree) {
    git_diff *raw = nullptr;
    git_diff_options options = GIT_DIFF_OPTIONS_INIT;
    LX_TRY_VOID(git(git_diff_tree_to_tree(&raw, &repository, from, &to, &options)));
    std::unique_ptr<git_diff, Deleter<git_diff_free>> diff(raw);
    // A path whose kind changes comes as a deletion and an addition: both sides meet here.
    std::map<std::string, Sides> changed;
    for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
        const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
        if (delta->status != GIT_DELTA_ADDED)
            changed[delta->old_file.path].from = {true, delta->old_file.mode, delta->old_file.id};
        if (delta->status != GIT_DELTA_DELETED)
            changed[delta->new_file.path].to = {true, delta->new_file.mode, delta->new_file.id};
    }
    auto changed_below = [&](const std::string &path) {
        auto next = changed.lower_bound(path + "/");
        return next != changed.end() && below(next->first, path);
    };
    auto changed_above = [&](std::string_view path) {
        auto folders = folders_above(path);
        return std::any_of(folders.begin(), folders.end(),
                           [&](std::string_view folder) { return changed.contains(std::string(folder)); });
    };
    auto staged_below = [&](const std::string &path) {
        std::size_t at = 0;
        bool found = git_index_find_prefix(&at, &index, (path + "/").c_str()) == 0;
        git_error_clear();
        return found;
    };

    CheckoutPlan plan;
    Disk disk(tree);
    std::vector<std::string> lost, in_way, nested;
    for (const auto &[path, sides] : changed) {
        if (!written(path))
            continue;
        const git_index_entry *entry = git_index_get_bypath(&index, path.c_str(), 0);
        bool gitlink = sides.from.gitlink() || sides.to.gitlink();
        bool held_gitlink = entry && entry->mode == GIT_FILEMODE_COMMIT;
        // The index holds at a gitlink's path what neither tree holds: git's switch refuses to drop
        // it, and so does this one, naming it.
        if ((gitlink || held_gitlink) && !same(entry, sides.from) && !same(entry, sides.to)) {
            lost.push_back(path);
            continue;
        }
        bool only_gitlinks = gitlink && (!sides.from.present || sides.from.gitlink()) &&
                             (!sides.to.present || sides.to.gitlink()) && !changed_below(path) &&
                             !changed_above(path);
        if (only_gitlinks) {
            // Files staged below a gitlink to come keep their entries, and git leaves it out.
            bool switched = !same(entry, sides.to) && !(sides.to.present && staged_below(path));
            if (switched && sides.to.present) {
                // Its folder is made, where missing, on folders of the superproject's own.
                for (std::string_view folder : folders_above(path)) {
                    auto kind = disk.at(folder);
                    if (kind == Disk::Kind::other)
                        in_way.emplace_back(folder);
                    else if (kind == Disk::Kind::folder &&
                             (disk.holds_git(folder) || index_gitlink(index, folder)))
                        nested.emplace_back(folder);
                }
                if (disk.at(path) == Disk::Kind::other)
                    in_way.push_back(path);
            }
            Gitlink link{path, std::nullopt, std::nullopt, switched};
            if (sides.from.present)
                link.from = sides.from.id;
            if (sides.to.present)
                link.to = sides.to.id;
            plan.gitlinks_.push_back(std::move(link));
            continue;
        }
        // The switch's files: never below a repository of its own or a gitlink's folder, and never where it
        // would replace a folder that holds one.
        for (std::string_view folder : folders_above(path))
            if ((index_gitlink(index, folder) && !changed.contains(std::string(folder))) ||
                disk.holds_git(folder))
                nested.emplace_back(folder);
        bool folder = disk.at(path) == Disk::Kind::folder;
        if (!sides.from.gitlink()) {
            if (folder && disk.repository_within(path))
                nested.push_back(path);
            continue;
        }
        // A gitlink that gives way to files: the files are written as new, once the folder is known
        // to hold nothing of the submodule's. A file does not take the place of a submodule's
        // folder, even an empty one, which git's switch would remove.
        if (folder && !disk.empty(path))
            nested.push_back(path);
        else if (folder && sides.to.present)
            in_way.push_back(path);
        if (held_gitlink)
            plan.replaced_.push_back(path);
    }
    std::string switching = "The switch to \"" + branch + "\"";
    if (!lost.empty())
        return fail(switching + " would drop what is staged for " + listed(std::move(lost)) +
                    ": commit or unstage it first.");
    if (!in_way.empty())
        return fail(switching + " would replace " + listed(std::move(in_way)) +
                    ", which is in its way: move it out of the way first.");
    if (!nested.empty())
        return fail(switching + " would write into or remove " + listed(std::move(nested)) +
                    ", which holds a repository of its own or a submodule's files: move it out of the "
                    "project first.");
    return plan;
}

Status CheckoutPlan::leave_replaced(git_index &index) const {
    for (const auto &path : replaced_)
        if (index_gitlink(index, path))
            LX_TRY_VOID(git(git_index_remove(&index, path.c_str(), 0)));
    return {};
}

Status CheckoutPlan::apply(git_index &index, WorkingTree &tree) const {
    for (const auto &link : gitlinks_) {
        if (!link.switched)
            continue;
        if (link.to) {
            git_index_entry entry = index_entry(link.path, *link.to, 0, GIT_FILEMODE_COMMIT);
            LX_TRY_VOID(git(git_index_add(&index, &entry)));
        } else if (index_gitlink(index, link.path)) {
            LX_TRY_VOID(git(git_index_remove(&index, link.path.c_str(), 0)));
        }
    }

    // The folders beneath the switch's opening; one removed only where it is still the empty folder
    // found there.
    TreeRemovals removals(tree, [tag = support::random_text(8)] { return switch_file_name(tag); });
    for (const auto &link : gitlinks_) {
        if (!link.switched)
            continue;
        if (link.to) {
            std::vector<std::string> made;
            (void)tree.make_folders(link.path, made);
            continue;
        }
        for (std::string_view path = link.path;;) {
            auto slash = path.rfind('/');
            if (!removals.remove_empty(path) || slash == std::string_view::npos)
                break;
            path = path.substr(0, slash);
        }
    }
    return {};
}

} // namespace git
