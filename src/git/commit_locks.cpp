// git's locks of a commit on the checked-out branch, as they stand now (commit_locks.h).
#include "git/commit_locks.h"

#include <fcntl.h>

#include <string_view>
#include <utility>

#include "git/impl.h"

namespace git {

namespace {

// The folder of the branch HEAD names and the name of its lock there; none for a detached or
// unreadable HEAD, or a branch whose folder does not exist (nor then its lock).
std::optional<std::pair<GitFolder, std::string>> branch_lock(git_repository &repository,
                                                             const fs::path &root) {
    git_reference *raw = nullptr;
    if (git_reference_lookup(&raw, &repository, "HEAD") != 0)
        return std::nullopt;
    Reference head(raw);
    if (git_reference_type(head.get()) != GIT_REFERENCE_SYMBOLIC)
        return std::nullopt;
    std::string target = git_reference_symbolic_target(head.get());
    auto slash = target.rfind('/');
    if (!target.starts_with("refs/heads/") || target.find("..") != std::string::npos)
        return std::nullopt;
    auto common = GitFolder::open_common(repository, root);
    if (!common)
        return std::nullopt;
    auto below = common->below(std::string_view(target).substr(0, slash));
    if (!below)
        return std::nullopt;
    return std::pair(std::move(*below), target.substr(slash + 1) + ".lock");
}

} // namespace

CommitLocks::CommitLocks(git_repository &repository, const fs::path &root, const GitFolder &folder) {
    auto look = [this](const GitFolder &in, std::string name) {
        struct stat info;
        if (::fstatat(in.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            found.push_back({&in, std::move(name), info});
    };
    look(folder, "HEAD.lock");
    if (auto branch = branch_lock(repository, root)) {
        refs.emplace(std::move(branch->first));
        look(*refs, std::move(branch->second));
    }
    look(folder, "index.lock");
    look(folder, "index.lock.lock");
}

std::vector<std::string> CommitLocks::shown() const {
    std::vector<std::string> out;
    for (const auto &lock : found)
        out.push_back((lock.folder->shown() / lock.name).string());
    return out;
}

} // namespace git
