// libgit2's status list with the options of the status view. On a large working tree with nothing
// staged, the working tree is split into slices that run on their own threads: libgit2 checks
// every file with one system call after another, where git itself checks them on many threads.
#include <algorithm>
#include <map>
#include <span>
#include <thread>

#include "git/git_impl.h"
#include "platform/runtime.h"

namespace git {

namespace {

// One path of a slice, with the number of index entries below it as its weight.
struct Item {
    std::string path;
    std::size_t weight;
};

// The entry's path as the status list reports it (the new path when only the index side exists).
const char *entry_path(const git_status_entry &entry) {
    if (entry.head_to_index && entry.head_to_index->old_file.path)
        return entry.head_to_index->old_file.path;
    if (entry.index_to_workdir && entry.index_to_workdir->old_file.path)
        return entry.index_to_workdir->old_file.path;
    return nullptr;
}

// Index and working tree; every untracked file listed by itself (never an untracked folder as one
// entry); no ignored files and no rename detection in either direction. With a path list, only
// those paths (folders with everything in them), matched literally.
Result<std::vector<StatusItem>> run_status(git_repository &repo, git_status_show_t show,
                                           const std::vector<std::string> &paths = {}) {
    git_status_options options;
    git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
    options.show = show;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS;
    std::vector<char *> list;
    if (!paths.empty()) {
        for (const auto &path : paths)
            list.push_back(const_cast<char *>(path.c_str()));
        options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
        options.pathspec = {list.data(), list.size()};
    }
    git_status_list *raw = nullptr;
    int rc = git_status_list_new(&raw, &repo, &options);
    StatusList status(raw);
    LX_TRY_VOID(git(rc));
    std::vector<StatusItem> items;
    size_t count = git_status_list_entrycount(status.get());
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const git_status_entry *entry = git_status_byindex(status.get(), i);
        if (const char *path = entry ? entry_path(*entry) : nullptr)
            items.push_back({path, entry->status});
    }
    return items;
}

bool ignores_case(git_repository &repo) {
    git_config *raw = nullptr;
    int ignore_case = 0;
    if (git_repository_config_snapshot(&raw, &repo) == 0) {
        Config config(raw);
        if (git_config_get_bool(&ignore_case, config.get(), "core.ignorecase") < 0)
            ignore_case = 0;
    }
    git_error_clear();
    return ignore_case;
}

// Covers the folder `prefix` (empty for the root, else ending in "/") with paths of at most
// `target` index entries each where the index allows it: the names the index and the disk hold in
// the folder, with a folder of more entries covered by its own names in turn. `paths` are the
// index paths below the folder, in index order.
void plan(const fs::path &workdir, const std::string &prefix, std::span<const std::string> paths,
          std::size_t target, std::vector<Item> &items) {
    struct Child {
        std::size_t begin = 0, end = 0;
        bool folder = false;
    };
    std::map<std::string, Child> children;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string_view rest = std::string_view(paths[i]).substr(prefix.size());
        auto slash = rest.find('/');
        auto [it, added] = children.try_emplace(std::string(rest.substr(0, slash)), Child{i, i});
        it->second.end = i + 1;
        it->second.folder |= slash != std::string_view::npos;
    }
    std::error_code ec;
    for (fs::directory_iterator it(workdir / prefix, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().native();
        if (!(prefix.empty() && name == ".git"))
            children.try_emplace(std::move(name));
    }
    for (const auto &[name, child] : children) {
        std::string path = prefix + name;
        std::size_t count = child.end - child.begin;
        if (child.folder && count > target)
            plan(workdir, path + "/", paths.subspan(child.begin, count), target, items);
        else
            items.push_back({std::move(path), std::max<std::size_t>(count, 1)});
    }
}

// Consecutive items in groups of about equal weight.
std::vector<std::vector<std::string>> slices(std::vector<Item> items, std::size_t parts) {
    std::size_t total = 0;
    for (const auto &item : items)
        total += item.weight;
    std::vector<std::vector<std::string>> groups(1);
    std::size_t done = 0;
    for (auto &item : items) {
        if (!groups.back().empty() && done >= total * groups.size() / parts)
            groups.emplace_back();
        done += item.weight;
        groups.back().push_back(std::move(item.path));
    }
    return groups;
}

Result<std::vector<StatusItem>> slice_status(const std::string &workdir,
                                             const std::vector<std::string> &paths) {
    git_repository *raw = nullptr;
    int rc = git_repository_open_ext(&raw, workdir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    Repository repo(raw);
    LX_TRY_VOID(git(rc));
    return run_status(*repo, GIT_STATUS_SHOW_WORKDIR_ONLY, paths);
}

} // namespace

Result<std::vector<StatusItem>> status_items(git_repository &repo, StatusSplit split) {
    // Whether the index provably holds HEAD's tree: then comparing the two would find nothing, and
    // on a long history that comparison inflates hundreds of delta-compressed tree objects.
    std::optional<IndexFile> index;
    if (auto head = head_oid(repo)) {
        git_commit *raw = nullptr;
        if (git_commit_lookup(&raw, &repo, &*head) == 0) {
            Commit commit(raw);
            index = read_index_file(git_folder(repo) / "index");
            if (index && !(index->tree && git_oid_equal(&*index->tree, git_commit_tree_id(commit.get()))))
                index.reset();
        }
        git_error_clear();
    }
    if (!index)
        return run_status(repo, GIT_STATUS_SHOW_INDEX_AND_WORKDIR);

    std::size_t parts = std::min<std::size_t>(split.parts, std::max(1u, std::thread::hardware_concurrency()));
    const char *workdir = git_repository_workdir(&repo);
    if (parts < 2 || index->paths.size() < split.min_entries || !workdir || ignores_case(repo))
        return run_status(repo, GIT_STATUS_SHOW_WORKDIR_ONLY);

    std::vector<Item> items;
    plan(workdir, "", index->paths, std::max<std::size_t>(index->paths.size() / parts, 1), items);
    auto groups = slices(std::move(items), parts);
    if (groups.size() < 2)
        return run_status(repo, GIT_STATUS_SHOW_WORKDIR_ONLY);

    // Each slice opens its own repository handle: libgit2 handles are not shared between threads.
    std::vector<runtime::Receiver<Result<std::vector<StatusItem>>>> others;
    for (std::size_t g = 1; g < groups.size(); ++g) {
        auto [sender, receiver] = runtime::oneshot<Result<std::vector<StatusItem>>>();
        runtime::spawn_blocking(
            [sender = std::make_shared<decltype(sender)>(std::move(sender)), root = std::string(workdir),
             paths = std::move(groups[g])]() mutable { sender->send(slice_status(root, paths)); });
        others.push_back(std::move(receiver));
    }
    auto result = run_status(repo, GIT_STATUS_SHOW_WORKDIR_ONLY, groups[0]);
    for (auto &receiver : others) {
        auto slice = receiver.wait();
        if (!slice)
            return fail(slice.error());
        if (result && !*slice)
            result = fail(slice->error());
        else if (result)
            result->insert(result->end(), std::make_move_iterator((*slice)->begin()),
                           std::make_move_iterator((*slice)->end()));
    }
    if (result) // libgit2's order: paths compared byte by byte
        std::sort(result->begin(), result->end(),
                  [](const auto &a, const auto &b) { return a.path < b.path; });
    return result;
}

} // namespace git
