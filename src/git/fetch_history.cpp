// Fetch history: the choice between a commit and plain files for content brought in from outside,
// and both ways of carrying it out.
#include "git/fetch_history.h"

#include <system_error>

#include "context/build_info.h"
#include "git/impl.h"
#include "git/import_journal.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/utf8.h"

namespace fetch_history {

namespace {

using build_info::enabled;

// Follows symbolic links. An error while reading the status counts as absent, not as a failure.
bool present(const fs::path &path) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

// fs::canonical needs the path to exist, so a missing folder gives none here.
std::optional<fs::path> canonical_or_none(const fs::path &path) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec)
        return std::nullopt;
    return canonical;
}

// Creates a repository in `root` whose first branch is "main".
Result<git::Repository> initialize(const fs::path &root) {
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    // MKPATH creates missing folders on the way; EXTERNAL_TEMPLATE lets libgit2 apply a configured
    // template folder, as git init does.
    options.flags = GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    options.initial_head = "main";
    auto repo = git::init_handle(root, options);
    if (!repo)
        return fail("git_required");
    return std::move(*repo);
}

} // namespace

// The configured identity, or the fallback where it is missing or not UTF-8.
std::pair<std::string, std::string> identity(git_repository &repo) {
    // Starts from the fallbacks and replaces each half by itself: a valid name with an email that
    // is not UTF-8 gives the configured name and the fallback email. libgit2 gives no signature at
    // all when either setting is missing, and then both fallbacks stand.
    std::pair<std::string, std::string> identity{std::string(FALLBACK_NAME), std::string(FALLBACK_EMAIL)};
    git_signature *raw = nullptr;
    if (git_signature_default(&raw, &repo) < 0)
        return identity;
    std::unique_ptr<git_signature, git::Deleter<git_signature_free>> signature(raw);
    if (signature->name && support::is_utf8(signature->name))
        identity.first = signature->name;
    if (signature->email && support::is_utf8(signature->email))
        identity.second = signature->email;
    return identity;
}

namespace {

// What a file held before write_files replaced it: none when it did not exist.
using Previous = std::optional<project::Document>;

// Undoes the first `written` edits, the last one first. Results are ignored so that one file that
// cannot be restored does not stop the others, and the caller still reports the error that began
// the roll-back.
void roll_back(const fs::path &root, const std::vector<git::Edit> &edits,
               const std::vector<Previous> &previous, size_t written) {
    for (size_t i = written; i-- > 0;) {
        const auto &edit = edits[i];
        auto now = project::read(root, edit.path);
        // Only a file that still holds what was written here is put back.
        if (!now || now->content != edit.content)
            continue;
        if (previous[i]) {
            (void)project::write(root, edit.path, previous[i]->content, now->revision);
        } else {
            (void)project::remove_file(root, edit.path);
        }
    }
}

} // namespace

// Tells three outcomes apart: an empty optional where there is no .git, an open repository whose
// working folder is `root` itself, and an error for a .git that exists but cannot be used.
Result<std::optional<git::Repository>> repository(const fs::path &root) {
    fs::path dot_git = root / ".git";
    if (!present(dot_git))
        return std::optional<git::Repository>{};
    std::error_code ec;
    // symlink_status looks at the link itself, where present() looked at its target.
    if (fs::symlink_status(dot_git, ec).type() == fs::file_type::symlink)
        return fail("invalid_source");
    auto opened = git::open_repository(root);
    if (!opened)
        return fail("git_required");
    git::Repository repo = std::move(*opened);
    const char *workdir = git_repository_workdir(repo.get());
    // A bare repository has no working folder and ends as wrong_workspace. Both sides are made
    // canonical, so a root reached through a symbolic link still matches.
    auto work = workdir ? canonical_or_none(workdir) : std::nullopt;
    auto canonical_root = canonical_or_none(root);
    if (!work || !canonical_root || !project::same_path(*work, *canonical_root))
        return fail("wrong_workspace");
    return std::optional<git::Repository>(std::move(repo));
}

// `wish` is true for a commit, false for plain files and empty to let the project and the build's
// switches decide. Nothing is written or created here; the answer is carried out later through
// Mode.
Result<Mode> select(const fs::path &root, std::optional<bool> wish) {
    bool present = false;
    // The project is examined just when a commit is still possible. An unusable .git therefore
    // fails the choice even with no wish, while a wish of false skips it and leaves `present`
    // false.
    if (wish != false && enabled("git.enabled"))
        present = LX_TRY(repository(root)).has_value();
    if (!enabled("integrations.providers.enabled"))
        return fail("operation_disabled");
    if (!enabled("workspace.editing"))
        return fail("operation_disabled");
    // With fetch history off, a commit is chosen whether or not a repository is present, and plain
    // files are not offered: a wish of false fails.
    if (!enabled("integrations.providers.fetchHistory.enabled")) {
        if (wish != false && enabled("git.commits"))
            return Mode::InitializeAndCommit;
        return fail("operation_disabled");
    }
    bool commits = enabled("git.commits") && enabled("integrations.providers.fetchHistory.commit");
    if (present) {
        if (wish == true)
            return commits ? Result<Mode>(Mode::Commit) : fail("operation_disabled");
        // `!wish` asks whether the optional is empty, not whether it holds false. With a
        // repository, no wish and commits switched off, neither branch returns and the choice
        // falls through to plain files.
        if (!wish && commits)
            return Mode::Commit;
    } else if (wish == true) {
        // An explicit wish for a commit is not turned into plain files. The error tells a project
        // without a repository from a build without commits.
        return fail(commits ? "git_required" : "operation_disabled");
    }
    if (enabled("integrations.providers.fetchHistory.filesOnly"))
        return Mode::FilesOnly;
    return fail("operation_disabled");
}

Result<std::optional<git::Repository>> Mode::repository(const fs::path &root) const {
    if (value == FilesOnly)
        return std::optional<git::Repository>{};
    if (!enabled("git.commits"))
        return fail("operation_disabled");
    // Qualified because the member function of the same name hides the free one.
    auto repo = LX_TRY(fetch_history::repository(root));
    if (repo)
        return repo;
    // Commit needs a repository that is already there; InitializeAndCommit gets past this line to
    // create one, if the build allows it.
    if (value == Commit || !enabled("git.initialize"))
        return fail("git_required");
    return std::optional<git::Repository>(LX_TRY(initialize(root)));
}

// A project with no repository settles successfully, as there is nothing to repair.
Status Mode::settle(const fs::path &root) const {
    if (value == FilesOnly)
        return {};
    // The repository as it stands: none is made for a repair.
    if (auto repo = LX_TRY(fetch_history::repository(root)))
        LX_TRY(git::repair_import(**repo, root));
    return {};
}

// Gives what commit_selected answers for a commit and an empty optional for plain files. The
// switches are tested again because a Mode can be built directly, without select(), as
// git_scoped_commit does.
Result<std::optional<std::string>> Mode::apply(const fs::path &root, std::string_view message,
                                               const std::vector<git::Edit> &edits) const {
    if (value == FilesOnly) {
        if (!enabled("integrations.providers.fetchHistory.filesOnly") || !enabled("workspace.editing"))
            return fail("operation_disabled");
        LX_TRY_VOID(write_files(root, edits));
        return std::optional<std::string>{};
    }
    if (!enabled("git.commits"))
        return fail("operation_disabled");
    // This is the member function, so InitializeAndCommit may create the repository at this point.
    auto repo = LX_TRY(repository(root));
    if (!repo)
        return fail("git_required");
    // Unfinished work of an earlier import is repaired before a new one starts; if that fails,
    // nothing is committed.
    LX_TRY(git::repair_import(**repo, root));
    auto [name, email] = identity(**repo);
    return std::optional(LX_TRY(git::commit_selected(**repo, root, message, name, email, edits, true)));
}

// Works in two passes: the first checks each edit and keeps the old contents, the second writes. A
// refusal in the first pass leaves the project untouched.
Status write_files(const fs::path &root, const std::vector<git::Edit> &edits) {
    if (edits.empty() || edits.size() > git::MAX_EDITS)
        return fail("invalid_source");
    std::vector<Previous> previous;
    previous.reserve(edits.size());
    for (size_t i = 0; i < edits.size(); ++i) {
        const auto &edit = edits[i];
        // A path listed twice is refused: both edits would be checked against the same old
        // contents, though the second would be written over the first.
        for (size_t j = 0; j < i; ++j)
            if (edits[j].path == edit.path)
                return fail("invalid_source");
        auto file = LX_TRY(project::resolve(root, edit.path));
        if (!project::permitted_text(file) || edit.content.size() > project::SOURCE_LIMIT)
            return fail("invalid_source");
        if (LX_TRY(project::item_type(root, edit.path)) == project::ItemType::missing) {
            // An expected revision for a missing file means that the file went away after it was
            // reviewed.
            if (edit.expected)
                return fail("review_again");
            // The empty entry keeps `previous` in step with `edits` by index, and tells roll_back
            // to remove the file.
            previous.emplace_back();
            continue;
        }
        auto document = LX_TRY(project::read(root, edit.path));
        // An edit without an expected revision is meant to create its file, so finding one there
        // is refused just like a changed revision.
        if (!edit.expected || *edit.expected != document.revision)
            return fail("review_again");
        previous.emplace_back(std::move(document));
    }
    for (size_t i = 0; i < edits.size(); ++i) {
        if (auto written = project::write(root, edits[i].path, edits[i].content, edits[i].expected);
            !written) {
            // `i` is the edit that failed, so those before it are undone: if the third fails, i is
            // 2 and edits 1 and 0 are put back.
            roll_back(root, edits, previous, i);
            return fail(written.error());
        }
    }
    return {};
}

} // namespace fetch_history

namespace git {

Result<std::string> with_repo(std::string_view window, project::Workspace &workspace,
                              const std::vector<Edit> &edits, const std::optional<std::string> &root,
                              const std::optional<std::string> &head, std::string_view message,
                              std::string_view name, std::string_view email) {
    // Held until the answer, around the repair and the whole import.
    auto guard = LX_TRY(workspace.lock(window));
    auto window_root = LX_TRY(project::selected(guard.root()));
    auto repo = LX_TRY(repository(window_root));
    // `root` is the project the caller had in view; without one, this check is skipped.
    if (root && !project::same_path(fs::path(*root), window_root))
        return fail("The active project changed");
    LX_TRY(repair_import(*repo, window_root));
    // Compared after the repair, so the test applies to the HEAD that the commit will start from.
    if (current_head(*repo) != head)
        return fail("Git moved after review");
    return commit_selected(*repo, window_root, message, name, email, edits,
                           build_info::enabled("integrations.providers.fetchHistory.enabled"));
}

Result<std::optional<std::string>>
git_scoped_commit(project::Workspace &workspace, std::string_view window,
                  const std::optional<std::string> &root, std::string_view message, std::string_view name,
                  std::string_view email, const std::optional<std::string> &head,
                  const std::vector<Edit> &edits, std::string_view operation, std::optional<bool> commit) {
    const char *key = operation == "import"    ? "integrations.providers.import"
                      : operation == "refresh" ? "integrations.providers.refresh"
                                               : nullptr;
    if (!key)
        return fail("Unknown provider operation");
    if (!build_info::enabled(key))
        return fail("This provider operation is disabled in this build");
    // Without an expected revision an edit would create a file, which a refresh may not do. The
    // whole request is refused before the project is locked.
    if (operation == "refresh")
        for (const auto &edit : edits)
            if (!edit.expected)
                return fail("A provider refresh can only edit existing files");

    auto requested = root ? std::optional<fs::path>(*root) : std::nullopt;
    fs::path selected;
    {
        // The lock ends with this block, before either path below takes it again. The root found
        // here serves the choice of mode; each path looks it up anew under its own lock.
        auto guard = LX_TRY(workspace.lock(window));
        selected = LX_TRY(project::selected_for(guard.root(), requested));
    }
    auto mode = LX_TRY(fetch_history::select(selected, commit));
    if (mode != fetch_history::Mode::FilesOnly)
        return std::optional(LX_TRY(with_repo(window, workspace, edits, root, head, message, name, email)));
    // The plain writes run under the project lock again, with the root checked once more, so they
    // are serialised with every other file operation like the commit is.
    auto guard = LX_TRY(workspace.lock(window));
    // The selected project may have changed between the two locks, so the earlier value is
    // replaced.
    selected = LX_TRY(project::selected_for(guard.root(), requested));
    return fetch_history::Mode(fetch_history::Mode::FilesOnly).apply(selected, message, edits);
}

} // namespace git
