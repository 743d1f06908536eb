// The ignore rules as git applies them to single paths of a working tree, for the answers that do
// not come from our own walk: libgit2's status list, whose verdicts on ignored files are corrected
// with these, and the status of one file.
#include <sys/stat.h>

#include <algorithm>

#include "git/impl.h"
#include "git/status_engine.h"
#include "project/project.h"
#include "support/text.h"

namespace git {

project::IgnoreRules read_rules(const std::optional<fs::path> &file, bool ignorecase) {
    if (!file)
        return {};
    auto text = project::bounded_read(*file, PATTERN_FILE_LIMIT);
    if (!text)
        return {};
    return project::IgnoreRules::parse(ignorecase ? support::ascii_lower(*text) : *text);
}

const IndexEntry *indexed_ignore_file(const IndexData &index, std::string_view path) {
    auto at =
        std::lower_bound(index.entries.begin(), index.entries.end(), path,
                         [](const IndexEntry &entry, std::string_view key) { return entry.path < key; });
    if (at == index.entries.end() || at->path != path || at->stage() != 0 || !at->skip_worktree())
        return nullptr;
    return &*at;
}

IgnoredPaths::IgnoredPaths(std::string root, const fs::path &git_dir, const ConfigSource &config,
                           const IndexData *index, git_repository *repository)
    : root_(std::move(root)), ignorecase_(config.flag("core.ignorecase", false)), index_(index),
      repository_(repository) {
    info_exclude_ = read_rules(git_dir / "info" / "exclude", ignorecase_);
    auto excludes_file = config.path("core.excludesfile");
    if (!excludes_file)
        excludes_file = config.user_file("ignore");
    global_excludes_ = read_rules(excludes_file, ignorecase_);
}

void IgnoredPaths::exclude_with(const std::optional<std::string> &text) {
    info_exclude_ = text ? project::IgnoreRules::parse(ignorecase_ ? support::ascii_lower(*text) : *text)
                         : project::IgnoreRules{};
}

const project::IgnoreRules &IgnoredPaths::rules_in(const std::string &folder) {
    auto it = folders_.find(folder);
    if (it == folders_.end()) {
        fs::path file = fs::path(root_) / folder / ".gitignore";
        struct stat st {};
        project::IgnoreRules rules;
        if (read_) {
            if (auto text = read_(folder))
                rules = project::IgnoreRules::parse(ignorecase_ ? support::ascii_lower(*text) : *text);
        } else if (::lstat(file.c_str(), &st) == 0) {
            if (S_ISREG(st.st_mode))
                rules = read_rules(file, ignorecase_);
        } else if (index_ && repository_) {
            // git reads the ignore file of a folder a sparse checkout leaves out from the index.
            if (const IndexEntry *entry = indexed_ignore_file(*index_, folder + ".gitignore"))
                if (auto text = bounded_blob(*repository_, entry->id, PATTERN_FILE_LIMIT))
                    rules = project::IgnoreRules::parse(ignorecase_ ? support::ascii_lower(*text) : *text);
        }
        it = folders_.emplace(folder, std::move(rules)).first;
    }
    return it->second;
}

bool IgnoredPaths::matched(std::string_view path, bool is_dir) {
    std::string fold = ignorecase_ ? support::ascii_lower(path) : std::string(path);
    // The deepest ignore file first: its folder is the path's own, then each folder above it.
    for (auto slash = fold.rfind('/');; slash = fold.rfind('/', slash - 1)) {
        std::string folder = slash == std::string::npos ? "" : fold.substr(0, slash + 1);
        // The rules are read under the path's own spelling of its folders.
        auto match =
            rules_in(std::string(path.substr(0, folder.size()))).match(fold.substr(folder.size()), is_dir);
        if (match != project::IgnoreMatch::None)
            return match == project::IgnoreMatch::Ignore;
        if (slash == std::string::npos || slash == 0)
            break;
    }
    for (const auto *rules : {&info_exclude_, &global_excludes_}) {
        auto match = rules->match(fold, is_dir);
        if (match != project::IgnoreMatch::None)
            return match == project::IgnoreMatch::Ignore;
    }
    return false;
}

bool IgnoredPaths::ignored(std::string_view path, bool is_dir) {
    if (path.ends_with('/')) {
        path.remove_suffix(1);
        is_dir = true;
    }
    // Nothing below an ignored folder comes back, whatever a deeper rule says.
    for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (matched(path.substr(0, slash), true))
            return true;
    return matched(path, is_dir);
}

} // namespace git
