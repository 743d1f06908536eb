// Opening a plain repository by ourselves: wherever libgit2 would find or read the repository
// differently, the answer is Declined and libgit2 opens it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "git/impl.h"
#include "git/plain_repository.h"

namespace git {

namespace {

// Variables by which git (or libgit2) would look for the repository, its configuration, index or
// objects somewhere else, or read them differently.
constexpr const char *REDIRECTING_ENVIRONMENT[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_GLOBAL",
    "GIT_CONFIG_SYSTEM",
    "GIT_CONFIG_COUNT",
    "GIT_CONFIG_PARAMETERS",
    "GIT_NAMESPACE",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_REPLACE_REF_BASE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_DEFAULT_HASH",
    "GIT_ATTR_NOSYSTEM",
    "GIT_ATTR_SOURCE",
};

} // namespace

Opened open_plain(const fs::path &root, std::optional<Plain> &out) {
    for (const char *name : REDIRECTING_ENVIRONMENT)
        if (std::getenv(name))
            return Opened::Declined;
    struct stat dot_git {
    }, folder{};
    if (::lstat((root / ".git").c_str(), &dot_git) != 0)
        return errno == ENOENT ? Opened::NoRepository : Opened::Declined;
    // A ".git" file (linked worktree, separate git folder) or link is libgit2's to follow, and to
    // refuse where it must.
    if (!S_ISDIR(dot_git.st_mode))
        return Opened::Declined;
    // libgit2 refuses a repository another user owns unless the configuration trusts it.
    if (::lstat(root.c_str(), &folder) != 0 || folder.st_uid != ::geteuid() || dot_git.st_uid != ::geteuid())
        return Opened::Declined;
    std::error_code ec;
    auto canonical = fs::canonical(root, ec);
    if (ec || path_components(canonical) != path_components(root))
        return Opened::Declined; // libgit2 answers "Open the Git worktree root"

    fs::path git_dir = root / ".git";
    auto objects = ObjectStore::open(git_dir, true); // the status reads no commit's parents
    if (!objects)
        return Opened::Declined;
    auto config = ConfigFiles::load(git_dir);
    if (!config)
        return Opened::Declined;
    // A bare repository, a working tree elsewhere, or a format libgit2 reads with extensions.
    if ((config->find("core.bare") && config->flag("core.bare", true)) || config->find("core.worktree") ||
        config->has_section("extensions") || config->doubtful())
        return Opened::Declined;
    if (auto version = config->text("core.repositoryformatversion");
        version && *version != "0" && *version != "1")
        return Opened::Declined;
    auto refs = read_local_refs(git_dir);
    if (!refs)
        return Opened::Declined;
    std::string git_dir_text = root.string();
    if (!git_dir_text.ends_with('/'))
        git_dir_text += '/';
    git_dir_text += ".git/";
    out.emplace(
        Plain{root, std::move(git_dir_text), std::move(*config), std::move(*objects), std::move(*refs)});
    return Opened::Plain;
}

} // namespace git
