// A branch switch's plan by git's two-way rules (switch_plan.h).
#include "git/switch_plan.h"

#include <fcntl.h>
#include <strings.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "git/config_view.h"
#include "git/impl.h"
#include "git/sparse_checkout.h"
#include "git/stat_rules.h"
#include "git/status_engine.h"
#include "git/unrun_filters.h"

namespace git {

namespace fs = std::filesystem;

namespace {
namespace lx_git_switch_plan {

bool attribute_file(std::string_view path) {
    return path == ".gitattributes" || path.ends_with("/.gitattributes");
}

using Diff = std::unique_ptr<git_diff, Deleter<git_diff_free>>;

struct Side {
    std::uint32_t mode;
    git_oid id;
};

bool same(const git_index_entry *entry, const std::optional<Side> &side) {
    if (!entry || !side)
        return !entry && !side;
    return entry->mode == side->mode && git_oid_equal(&entry->id, &side->id);
}

bool gitlink(const std::optional<Side> &side) {
    return side && side->mode == GIT_FILEMODE_COMMIT;
}

// Whether git writes `path` in a working tree at all: no empty, "." or ".." component, and none that
// a file system could take for ".git" (any letter case, with trailing dots or spaces, or its short
// name).
bool writable_path(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos)
        return false;
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        std::string_view name = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (name.empty() || name == "." || name == "..")
            return false;
        std::string_view bare = name;
        while (!bare.empty() && (bare.back() == '.' || bare.back() == ' '))
            bare.remove_suffix(1);
        if ((bare.size() == 4 && ::strncasecmp(bare.data(), ".git", 4) == 0) ||
            (bare.size() == 5 && ::strncasecmp(bare.data(), "git~1", 5) == 0))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

// The blob id of `bytes` as git stores them.
git_oid blob_id(std::string_view bytes) {
    git_oid id{};
    git_odb_hash(&id, bytes.data(), bytes.size(), GIT_OBJECT_BLOB);
    return id;
}

// The folders of the working tree that can hold many files: a walk of what a file replaces stops
// past this many items rather than read on without end.
constexpr std::size_t FOLDER_ITEMS_LIMIT = 200'000;

class Planner {
public:
    Planner(git_repository &repository, git_index &index, WorkingTree &tree, const std::string &branch,
            const ConfigSource &config, std::int64_t index_time)
        : repository_(repository), index_(index), tree_(tree), branch_(branch), index_time_(index_time),
          rules_(StatRules::of(config)),
          ignores_(git_repository_workdir(&repository), git_repository_commondir(&repository), config),
          folder_ignores_(git_repository_workdir(&repository), git_repository_commondir(&repository),
                          config) {
        const int caps = git_index_caps(&index);
        trust_mode_ = !(caps & GIT_INDEX_CAPABILITY_NO_FILEMODE);
        links_ = !(caps & GIT_INDEX_CAPABILITY_NO_SYMLINKS);
        auto read = [this](const std::string &folder) -> std::optional<std::string> {
            auto text = tree_.read(folder + ".gitignore", PATTERN_FILE_LIMIT);
            return text ? std::optional(std::move(*text)) : std::nullopt;
        };
        ignores_.read_through(read);
        folder_ignores_.read_through(read);
        folder_ignores_.folder_files_only();
        converting_ = conversions_configured(repository, tree_.opening());
        for (std::size_t k = 0, n = git_index_entrycount(&index); k < n && !converting_; ++k)
            converting_ = attribute_file(git_index_get_byindex(&index, k)->path);
    }

    // The repository's own exclude file, read beneath the project folder.
    Status read_excludes() {
        auto common = LX_TRY(GitFolder::open_common(repository_, tree_.opening()));
        auto info = common.below("info");
        if (!info) {
            if (info.error() != "File does not exist")
                return fail(info.error());
            ignores_.exclude_with(std::nullopt);
            return {};
        }
        ignores_.exclude_with(LX_TRY(info->read("exclude", PATTERN_FILE_LIMIT)));
        return {};
    }

    // git's verify_uptodate: the working file at `path` still holds `entry` (or is gone). With
    // `by_content`, its stat data is not trusted.
    Result<bool> uptodate(const git_index_entry &entry, const std::string &path, bool by_content = false) {
        auto look = LX_TRY(tree_.look(path));
        if (look.kind == WorkingTree::Look::Missing)
            return true;
        if (look.kind == WorkingTree::Look::Blocked)
            return false; // git cannot stat it: a file stands where a folder on its way was
        if (entry.mode == GIT_FILEMODE_COMMIT)
            return true;
        if (entry.flags_extended & GIT_INDEX_ENTRY_INTENT_TO_ADD)
            return false;
        const struct stat &st = look.st;
        bool link_entry = entry.mode == GIT_FILEMODE_LINK;
        bool as_link = link_entry && links_;
        if (as_link ? !S_ISLNK(st.st_mode) : !S_ISREG(st.st_mode))
            return false;
        if (!link_entry && trust_mode_ && ((st.st_mode & 0100) != 0) != ((entry.mode & 0100) != 0))
            return false;
        if (!by_content && !racily_clean(index_time_, static_cast<std::uint32_t>(entry.mtime.seconds)) &&
            stat_matches(entry, st))
            return true;
        // git's refresh (ie_modified): a file no longer the size its entry recorded has changed,
        // without a look at its content, which a line-end rule might clean back to the blob. Only an
        // entry that recorded no size (stat data never taken, or smudged) is told by content.
        if (!by_content && entry.file_size != 0 && entry.file_size != static_cast<std::uint32_t>(st.st_size))
            return false;
        if (as_link) {
            auto target = LX_TRY(tree_.read_link(path));
            auto id = blob_id(target);
            return git_oid_equal(&id, &entry.id) != 0;
        }
        return LX_TRY(holds(path, entry.id, link_entry));
    }

    // git's verify_absent for a path the target adds with no index entry: nothing of the user's
    // stands there, or on its way. What may go (an ignored item, a folder of ignored files and
    // files the switch removes) is added to `asides`; `standing` is what the write itself replaces.
    Result<bool> absent(const std::string &path, const std::set<std::string> &removed,
                        std::vector<SwitchStep> &asides, std::optional<Identity> *standing) {
        auto look = LX_TRY(tree_.look(path));
        switch (look.kind) {
        case WorkingTree::Look::Missing:
            return true;
        case WorkingTree::Look::Blocked: {
            if (removed.contains(look.blocker))
                return true;
            auto blocker = LX_TRY(tree_.look(look.blocker));
            if (blocker.kind != WorkingTree::Look::Found || !ignores_.ignored(look.blocker, false))
                return false;
            aside(asides, look.blocker, blocker.st);
            return true;
        }
        case WorkingTree::Look::Found:
            break;
        }
        if (S_ISDIR(look.st.st_mode)) {
            if (!ignores_.ignored(path, true) && !LX_TRY(clean_folder(path, removed)))
                return false;
            aside(asides, path, look.st);
            return true;
        }
        if (!ignores_.ignored(path, false))
            return false;
        if (standing)
            *standing = Identity::of(look.st);
        else
            aside(asides, path, look.st);
        return true;
    }

    // The racily clean entries the switch leaves in the index, as git settles them before it writes
    // one: each whose file no longer holds it is smudged, so that no one trusts its stat data; the
    // others are marked up to date, which keeps libgit2 from reading their files again by name.
    Status settle_racy(const SwitchPlan &plan) {
        std::set<std::string_view> replaced(plan.removed.begin(), plan.removed.end());
        for (const auto &step : plan.steps)
            if (step.kind == SwitchStep::Kind::Write)
                replaced.insert(step.path);
        for (std::size_t k = 0, n = git_index_entrycount(&index_); k < n; ++k) {
            auto *entry = const_cast<git_index_entry *>(git_index_get_byindex(&index_, k));
            if (git_index_entry_stage(entry) != 0 || entry->mode == GIT_FILEMODE_COMMIT ||
                (entry->flags_extended & (GIT_INDEX_ENTRY_SKIP_WORKTREE | GIT_INDEX_ENTRY_INTENT_TO_ADD)) ||
                !racily_clean(index_time_, static_cast<std::uint32_t>(entry->mtime.seconds)) ||
                replaced.contains(entry->path))
                continue;
            // One that cannot be told (a conversion this app does not run) is smudged: git tells.
            auto same = uptodate(*entry, entry->path, true);
            if (same && *same)
                entry->flags_extended |= GIT_INDEX_ENTRY_UPTODATE;
            else
                entry->mtime = {0, 0};
        }
        return {};
    }

    // git's verify_clean_subdirectory, its first half: where a file the target adds takes the place
    // of a folder that git does not ignore, every entry of the index below it goes with it, each
    // only where its working file still holds it (or is gone), whether or not the current tree
    // holds it. Those that may are added to `consumed`; answers how many may not.
    Result<std::size_t> take_folder(const std::string &path, std::set<std::string> &consumed) {
        auto look = LX_TRY(tree_.look(path));
        if (look.kind != WorkingTree::Look::Found || !S_ISDIR(look.st.st_mode) ||
            ignores_.ignored(path, true))
            return 0;
        std::size_t conflicts = 0;
        for (const git_index_entry *entry : entries_below(path)) {
            if (git_index_entry_stage(entry) != 0)
                continue;
            if (LX_TRY(uptodate(*entry, entry->path)))
                consumed.insert(entry->path);
            else
                ++conflicts;
        }
        return conflicts;
    }

private:
    // Whether git may convert the file at `path` on its way in: a conversion is configured, an
    // attribute file is in the index, or one lies in the working tree on its way.
    Result<bool> converts(const std::string &path) {
        if (converting_)
            return true;
        for (std::string_view folder = split_path(path).first;; folder = split_path(folder).first) {
            auto [known, added] = attribute_folders_.try_emplace(std::string(folder), false);
            if (added) {
                std::string file =
                    folder.empty() ? ".gitattributes" : std::string(folder) + "/.gitattributes";
                known->second = LX_TRY(tree_.look(file)).kind == WorkingTree::Look::Found;
            }
            if (known->second)
                return true;
            if (folder.empty())
                return false;
        }
    }

    // The index's entries below `folder`, every stage.
    std::vector<const git_index_entry *> entries_below(const std::string &folder) const {
        std::vector<const git_index_entry *> out;
        std::string prefix = folder + "/";
        std::size_t at = 0;
        if (git_index_find_prefix(&at, &index_, prefix.c_str()) == 0)
            for (std::size_t n = git_index_entrycount(&index_); at < n; ++at) {
                const git_index_entry *entry = git_index_get_byindex(&index_, at);
                if (!std::string_view(entry->path).starts_with(prefix))
                    break;
                out.push_back(entry);
            }
        git_error_clear();
        return out;
    }

    bool stat_matches(const git_index_entry &entry, const struct stat &st) const {
        if (static_cast<std::int64_t>(entry.mtime.seconds) != st.st_mtim.tv_sec ||
            entry.file_size != static_cast<std::uint32_t>(st.st_size))
            return false;
        if (rules_.full() && (entry.mtime.nanoseconds != static_cast<std::uint32_t>(st.st_mtim.tv_nsec) ||
                              entry.ino != static_cast<std::uint32_t>(st.st_ino) || entry.uid != st.st_uid ||
                              entry.gid != st.st_gid))
            return false;
        if (rules_.ctime() && (static_cast<std::int64_t>(entry.ctime.seconds) != st.st_ctim.tv_sec ||
                               entry.ctime.nanoseconds != static_cast<std::uint32_t>(st.st_ctim.tv_nsec)))
            return false;
        return true;
    }

    // Whether the regular file at `path` holds the blob `id` as git hashes it: through the clean
    // filters its attributes ask for (none for a link kept as a file). A conversion git makes that
    // libgit2 does not cannot be told, and refuses by name.
    Result<bool> holds(const std::string &path, const git_oid &id, bool link_entry) {
        auto bytes = LX_TRY(tree_.read(path, std::numeric_limits<std::uint32_t>::max()));
        if (link_entry) {
            auto got = blob_id(bytes);
            return git_oid_equal(&got, &id) != 0;
        }
        if (!LX_TRY(converts(path))) {
            auto got = blob_id(bytes);
            return git_oid_equal(&got, &id) != 0;
        }
        if (auto attribute = LX_TRY(unrun_filter(repository_, path)))
            return fail(unrun_filter_refusal(path, *attribute, "`git switch " + command_word(branch_) + "`"));
        git_filter_list *raw = nullptr;
        LX_TRY_VOID(git(git_filter_list_load(&raw, &repository_, nullptr, path.c_str(), GIT_FILTER_TO_ODB,
                                             GIT_FILTER_DEFAULT)));
        std::unique_ptr<git_filter_list, Deleter<git_filter_list_free>> filters(raw);
        git_oid got{};
        if (filters && !bytes.empty()) {
            git_buf cleaned = GIT_BUF_INIT;
            int rc = git_filter_list_apply_to_buffer(&cleaned, filters.get(), bytes.data(), bytes.size());
            if (rc == 0)
                got = blob_id(std::string_view(cleaned.ptr, cleaned.size));
            git_buf_dispose(&cleaned);
            LX_TRY_VOID(git(rc));
        } else {
            got = blob_id(bytes);
        }
        return git_oid_equal(&got, &id) != 0;
    }

    // git's verify_clean_subdirectory: a folder a file takes the place of holds nothing of the
    // user's. Each file in it is one the switch removes (its own check made), or one a folder's
    // ignore file ignores (git reads no exclude file there); no entry of the index below it stays;
    // no repository of its own lies in it.
    Result<bool> clean_folder(const std::string &folder, const std::set<std::string> &removed) {
        for (const git_index_entry *entry : entries_below(folder))
            if (!removed.contains(entry->path))
                return false;
        std::size_t budget = FOLDER_ITEMS_LIMIT;
        return walk_clean(folder, removed, budget);
    }

    Result<bool> walk_clean(const std::string &folder, const std::set<std::string> &removed,
                            std::size_t &budget) {
        auto names = LX_TRY(support::folder_names(LX_TRY(tree_.folder(folder))));
        for (const auto &name : names) {
            if (budget-- == 0)
                return false;
            std::string path = folder + "/" + name;
            struct stat st {};
            // Asked again at each item, and let go before the walk goes below: holding it across
            // that walk would hold one descriptor for each level.
            if (::fstatat(LX_TRY(tree_.folder(folder)), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(support::os_error(errno));
            if (S_ISDIR(st.st_mode)) {
                if (name == ".git")
                    return false;
                if (folder_ignores_.ignored(path, true))
                    continue;
                if (!LX_TRY(walk_clean(path, removed, budget)))
                    return false;
                continue;
            }
            if (name == ".git")
                return false;
            if (!removed.contains(path) && !folder_ignores_.ignored(path, false))
                return false;
        }
        return true;
    }

    void aside(std::vector<SwitchStep> &asides, const std::string &path, const struct stat &st) {
        for (const auto &step : asides)
            if (step.path == path)
                return;
        SwitchStep step;
        step.kind = SwitchStep::Kind::Aside;
        step.path = path;
        step.standing = Identity::of(st);
        step.standing_folder = S_ISDIR(st.st_mode);
        asides.push_back(std::move(step));
    }

    git_repository &repository_;
    git_index &index_;
    WorkingTree &tree_;
    const std::string &branch_;
    std::int64_t index_time_;
    StatRules rules_;
    IgnoredPaths ignores_;
    // The ignore rules git 2.39 asks of a folder that a file replaces: the folders' files alone.
    IgnoredPaths folder_ignores_;
    bool trust_mode_ = true;
    bool links_ = true;
    bool converting_ = true;
    std::map<std::string, bool, std::less<>> attribute_folders_; // folder: holds a .gitattributes
};

} // namespace lx_git_switch_plan
} // namespace

bool conversions_configured(git_repository &repository, const project::OpenedRoot &root) {
    auto config = config_snapshot(repository);
    if (!config)
        return true;
    if (!is_false(config->text("core.autocrlf")) || config->text("core.attributesfile"))
        return true;
    std::error_code ec;
    if (auto user = config->user_file("attributes"); user && fs::exists(*user, ec))
        return true;
    // git's and libgit2's system file, and the repository's own.
    if (fs::exists("/etc/gitattributes", ec))
        return true;
    auto common = GitFolder::open_common(repository, root);
    if (!common)
        return true;
    auto info = common->below("info");
    if (!info)
        return info.error() != "File does not exist";
    auto attributes = info->read("attributes", 1);
    return !attributes || attributes->has_value();
}

Result<SwitchPlan> plan_switch(git_repository &repository, git_index &index, git_tree *from, git_tree &to,
                               const std::function<bool(std::string_view)> &written,
                               const std::string &branch, WorkingTree &tree, std::int64_t index_time) {
    using lx_git_switch_plan::Diff, lx_git_switch_plan::Planner, lx_git_switch_plan::Side,
        lx_git_switch_plan::gitlink, lx_git_switch_plan::same, lx_git_switch_plan::writable_path;
    SwitchPlan plan;
    // The paths the two trees hold differently, with each side. A path whose kind changes comes as a
    // deletion and an addition.
    struct Sides {
        std::optional<Side> from, to;
    };
    std::map<std::string, Sides> changed;
    {
        git_diff *raw = nullptr;
        git_diff_options options = GIT_DIFF_OPTIONS_INIT;
        LX_TRY_VOID(git(git_diff_tree_to_tree(&raw, &repository, from, &to, &options)));
        Diff diff(raw);
        for (std::size_t k = 0, n = git_diff_num_deltas(diff.get()); k < n; ++k) {
            const git_diff_delta *delta = git_diff_get_delta(diff.get(), k);
            bool added = delta->status == GIT_DELTA_ADDED, deleted = delta->status == GIT_DELTA_DELETED;
            std::string path = deleted ? delta->old_file.path : delta->new_file.path;
            auto &sides = changed[path];
            if (!added)
                sides.from = Side{delta->old_file.mode, delta->old_file.id};
            if (!deleted)
                sides.to = Side{delta->new_file.mode, delta->new_file.id};
        }
    }
    auto snapshot = config_snapshot(repository);
    if (!snapshot)
        return fail(error_text());
    Planner planner(repository, index, tree, branch, *snapshot, index_time);
    if (changed.empty()) {
        LX_TRY_VOID(planner.settle_racy(plan));
        return plan;
    }
    LX_TRY_VOID(planner.read_excludes());

    // First the entries the switch removes: a path the target adds may replace them.
    struct Decided {
        std::string path;
        Side to;
        const git_index_entry *entry;
    };
    std::vector<Decided> writes, added;
    std::set<std::string> removed;
    std::vector<std::string> deleted_both; // staged for deletion, and the target deletes it too
    std::vector<SwitchStep> asides;
    std::size_t conflicts = 0;
    // The folders that files the target adds replace take their index entries with them first.
    std::set<std::string> consumed;
    for (const auto &[path, sides] : changed)
        if (written(path) && sides.to && !gitlink(sides.to) && (!sides.from || gitlink(sides.from)) &&
            !git_index_get_bypath(&index, path.c_str(), 0))
            conflicts += LX_TRY(planner.take_folder(path, consumed));
    removed.insert(consumed.begin(), consumed.end());
    // A path changed with none below or above it.
    auto alone = [&](const std::string &path) {
        auto next = changed.upper_bound(path + "/");
        if (next != changed.end() && next->first.starts_with(path + "/"))
            return false;
        for (auto up = split_path(path).first; !up.empty(); up = split_path(up).first)
            if (changed.contains(std::string(up)))
                return false;
        return true;
    };
    for (const auto &[path, sides] : changed) {
        if (!written(path) || consumed.contains(path))
            continue;
        // A gitlink that changes alone, both sides gitlinks or nothing: the checkout plan's.
        if ((!sides.from || gitlink(sides.from)) && (!sides.to || gitlink(sides.to)) && alone(path))
            continue;
        if (sides.to && !writable_path(path))
            return fail("The switch to \"" + branch + "\" would write \"" + path +
                        "\", which git does not write in a working tree.");
        // A gitlink that gives way to files left the index before (CheckoutPlan::leave_replaced):
        // its path is new to the index.
        std::optional<Side> old_side = gitlink(sides.from) ? std::nullopt : sides.from;
        const std::optional<Side> &new_side = sides.to;
        const git_index_entry *entry = git_index_get_bypath(&index, path.c_str(), 0);
        if (entry && (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE))
            return fail(
                "Lanternix does not switch where a file the switch changes is marked skip-worktree (\"" +
                path + "\"). Switch with `git switch " + command_word(branch) + "` instead.");
        if (entry) {
            if (new_side && same(entry, new_side))
                continue; // the index holds the target's entry already: it stays, with its file
            if (old_side && same(entry, old_side)) {
                if (!LX_TRY(planner.uptodate(*entry, path))) {
                    ++conflicts;
                    continue;
                }
                if (new_side)
                    writes.push_back({path, *new_side, entry});
                else
                    removed.insert(path);
                continue;
            }
            ++conflicts; // a change of the index's own: staged, or intended
            continue;
        }
        if (!new_side && !old_side)
            continue; // a gitlink that gives way to files: gone from the index already
        if (new_side && old_side) {
            ++conflicts; // a deletion staged of a file the target changes
            continue;
        }
        if (new_side)
            added.push_back({path, *new_side, nullptr});
        else
            deleted_both.push_back(path);
    }

    std::vector<SwitchStep> out_writes;
    // A deletion staged that the target makes as well: nothing to do, but git refuses where something
    // it does not ignore stands there.
    for (const auto &path : deleted_both) {
        std::vector<SwitchStep> unused;
        if (!LX_TRY(planner.absent(path, removed, unused, nullptr)))
            ++conflicts;
    }
    for (const auto &path : removed) {
        auto look = LX_TRY(tree.look(path));
        plan.removed.push_back(path);
        if (look.kind == WorkingTree::Look::Found) {
            SwitchStep step;
            step.kind = SwitchStep::Kind::Aside;
            step.path = path;
            step.standing = Identity::of(look.st);
            step.standing_folder = S_ISDIR(look.st.st_mode);
            asides.push_back(std::move(step));
        }
    }
    for (const auto &write : writes) {
        auto look = LX_TRY(tree.look(write.path));
        SwitchStep step;
        step.kind = SwitchStep::Kind::Write;
        step.path = write.path;
        step.mode = write.to.mode;
        step.id = write.to.id;
        if (look.kind == WorkingTree::Look::Found) {
            // The file that held the entry: up to date, so a file or a link.
            step.standing = Identity::of(look.st);
        } else if (look.kind == WorkingTree::Look::Blocked && !removed.contains(look.blocker)) {
            ++conflicts;
            continue;
        }
        out_writes.push_back(std::move(step));
    }
    for (const auto &add : added) {
        SwitchStep step;
        step.kind = SwitchStep::Kind::Write;
        step.path = add.path;
        step.mode = add.to.mode;
        step.id = add.to.id;
        if (add.to.mode == GIT_FILEMODE_COMMIT) {
            // git makes a gitlink's folder where it is missing and looks no further: what a folder
            // there holds is the submodule's business.
            auto look = LX_TRY(tree.look(add.path));
            if (look.kind == WorkingTree::Look::Found && S_ISDIR(look.st.st_mode)) {
                step.on_disk = false;
                out_writes.push_back(std::move(step));
                continue;
            }
        }
        if (!LX_TRY(planner.absent(add.path, removed, asides, &step.standing))) {
            ++conflicts;
            continue;
        }
        out_writes.push_back(std::move(step));
    }
    if (conflicts)
        return fail(std::to_string(conflicts) +
                    (conflicts == 1 ? " conflict prevents checkout" : " conflicts prevent checkout"));

    // A written path below another written one cannot be: one side would be a folder.
    std::sort(asides.begin(), asides.end(),
              [](const SwitchStep &a, const SwitchStep &b) { return a.path > b.path; });
    std::sort(out_writes.begin(), out_writes.end(),
              [](const SwitchStep &a, const SwitchStep &b) { return a.path < b.path; });
    plan.steps = std::move(asides);
    plan.steps.insert(plan.steps.end(), std::make_move_iterator(out_writes.begin()),
                      std::make_move_iterator(out_writes.end()));
    LX_TRY_VOID(planner.settle_racy(plan));
    return plan;
}

} // namespace git
