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

std::optional<std::string> pointer_line(const fs::path &file, std::string_view prefix) {
    std::string text;
    if (read_file(file, 4096, false, text) != FileRead::Read || !text.starts_with(prefix) ||
        !text.ends_with('\n'))
        return std::nullopt;
    std::string_view named = std::string_view(text).substr(prefix.size(), text.size() - prefix.size() - 1);
    if (named.empty() || named.find_first_of("\r\n") != std::string_view::npos ||
        named.find_first_of(" \t") == 0 || named.find_last_of(" \t") == named.size() - 1)
        return std::nullopt;
    return std::string(named);
}

namespace {

// The folder a pointer names, relative to `base` where relative, resolved; none when it is not a
// folder of this process's user (libgit2 refuses another user's git folder).
std::optional<fs::path> owned_folder(const fs::path &base, const fs::path &named) {
    std::error_code ec;
    fs::path folder = fs::canonical(named.is_relative() ? base / named : named, ec);
    struct stat st {};
    if (ec || ::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    return folder;
}

bool same_folder(const fs::path &a, const fs::path &b) {
    return path_components(a) == path_components(b);
}

} // namespace

Opened open_plain(const fs::path &root, std::optional<Plain> &out, Layouts layouts) {
    for (const char *name : REDIRECTING_ENVIRONMENT)
        if (std::getenv(name))
            return Opened::Declined;
    struct stat dot_git {
    }, folder{};
    if (::lstat((root / ".git").c_str(), &dot_git) != 0)
        return errno == ENOENT ? Opened::NoRepository : Opened::Declined;
    bool any = layouts == Layouts::Any;
    // A link is libgit2's to follow, and to refuse where it must; so is a ".git" file unless asked.
    if (!S_ISDIR(dot_git.st_mode) && !(any && S_ISREG(dot_git.st_mode)))
        return Opened::Declined;
    // libgit2 refuses a repository another user owns unless the configuration trusts it.
    if (::lstat(root.c_str(), &folder) != 0 || folder.st_uid != ::geteuid() || dot_git.st_uid != ::geteuid())
        return Opened::Declined;
    std::error_code ec;
    auto canonical = fs::canonical(root, ec);
    if (ec || !same_folder(canonical, root))
        return Opened::Declined; // libgit2 answers "Open the Git worktree root"

    fs::path git_dir = root / ".git", common_dir = git_dir;
    bool linked = false;
    if (S_ISREG(dot_git.st_mode)) {
        auto named = pointer_line(git_dir, "gitdir: ");
        auto target = named ? owned_folder(root, *named) : std::nullopt;
        if (!target)
            return Opened::Declined;
        git_dir = common_dir = *target;
        if (fs::symlink_status(git_dir / "commondir", ec).type() != fs::file_type::not_found) {
            // A linked worktree: libgit2 takes its working tree from the folder its "gitdir" file
            // names, git from where it found ".git"; both must be the root.
            auto common = pointer_line(git_dir / "commondir", "");
            auto shared = common ? owned_folder(git_dir, *common) : std::nullopt;
            auto back = pointer_line(git_dir / "gitdir", "");
            if (!shared || !back)
                return Opened::Declined;
            fs::path named_git = fs::path(*back).is_relative() ? git_dir / *back : fs::path(*back);
            auto worktree = fs::canonical(named_git.parent_path(), ec);
            if (ec || !same_folder(worktree, root))
                return Opened::Declined;
            common_dir = *shared;
            linked = true;
        }
    }

    auto config = any ? ConfigFiles::load(common_dir, git_dir) : ConfigFiles::load(git_dir, git_dir);
    if (!config || (config->find("core.bare") && config->flag("core.bare", true)) || config->doubtful())
        return Opened::Declined;
    for (const auto &key : config->section_keys("extensions"))
        if (!any || key != "extensions.worktreeconfig")
            return Opened::Declined;
    if (auto version = config->text("core.repositoryformatversion");
        version && *version != "0" && *version != "1")
        return Opened::Declined;
    // A working tree named in the configuration (a submodule's git folder names its own so) must be
    // the root. A linked worktree's is the folder its "gitdir" file names for libgit2, where git
    // would take the configured one: such a worktree is left to libgit2.
    bool worktree_named = config->find("core.worktree");
    if (worktree_named) {
        auto named = config->path("core.worktree");
        if (!any || linked || !named || config->doubtful())
            return Opened::Declined;
        auto worktree = fs::canonical(named->is_relative() ? git_dir / *named : *named, ec);
        if (ec || !same_folder(worktree, root))
            return Opened::Declined;
    }
    // The status reads no commit's parents.
    auto objects = ObjectStore::open(common_dir, true, worktree_named);
    if (!objects)
        return Opened::Declined;
    auto refs = read_local_refs(git_dir, common_dir);
    if (!refs)
        return Opened::Declined;
    auto folder_text = [](const fs::path &path) {
        std::string text = path.string();
        if (!text.ends_with('/'))
            text += '/';
        return text;
    };
    out.emplace(Plain{root, folder_text(git_dir), folder_text(common_dir), std::move(*config),
                      std::move(*objects), std::move(*refs)});
    return Opened::Plain;
}

} // namespace git
