// The repository format extensions: those libgit2 is told it may open, and those refused because
// they change what the repository's objects or references mean.
#include <iterator>

#include "git/impl.h"

namespace git {

namespace {

// The extensions git reads that leave every object and reference as libgit2 reads them: "noop-v1"
// says nothing; "preciousObjects" forbids pruning, which nothing here does; "partialClone" names
// the remote a partial clone fetches its missing objects from, which libgit2 cannot do and
// missing_objects.cpp reports; "worktreeConfig" adds a file of settings, read where it matters
// (WorktreeLayered). "objectFormat" is named so that a repository declaring git's own SHA-1 opens:
// any other format is refused by readable_format. libgit2 knows "noop" itself, and refuses any
// extension left out here ("refStorage" among them) before it reads anything.
constexpr const char *ACCEPTED[] = {"noop-v1", "preciousobjects", "partialclone", "worktreeconfig",
                                    "objectformat"};

constexpr std::string_view REF_STORAGE_REFUSED = "unsupported extension name extensions.refstorage";

// The value of `name` in `local`; none when unset.
std::optional<std::string> setting(git_config &local, const char *name) {
    git_config_entry *entry = nullptr;
    if (git_config_get_entry(&entry, &local, name) < 0 || !entry) {
        git_error_clear();
        return std::nullopt;
    }
    std::string value = entry->value ? entry->value : "";
    git_config_entry_free(entry);
    return value;
}

} // namespace

std::string object_format_unreadable(std::string_view format) {
    return "This repository uses the object format \"" + std::string(format) +
           "\" (extensions.objectFormat), which Lanternix cannot read.";
}

void accept_extensions() {
    git_libgit2_opts(GIT_OPT_SET_EXTENSIONS, ACCEPTED, std::size(ACCEPTED));
}

std::string opening_error() {
    std::string text = error_text();
    if (text == REF_STORAGE_REFUSED)
        return REF_STORAGE_UNREADABLE;
    return text;
}

Status readable_format(git_repository &repository) {
    // The repository's own configuration file, the only one git reads the format from (libgit2 has
    // just read it for the format version).
    fs::path file = fs::path(git_repository_commondir(&repository)) / "config";
    std::error_code ec;
    if (!fs::exists(file, ec))
        return {};
    git_config *raw = nullptr;
    LX_TRY_VOID(git(git_config_open_ondisk(&raw, file.c_str())));
    Config local(raw);
    // Whatever the format version says: libgit2 checks extensions from version 1 on only, and would
    // read such a repository's objects or references as something they are not.
    if (auto format = setting(*local, "extensions.objectformat"); format && *format != "sha1")
        return fail(object_format_unreadable(*format));
    if (setting(*local, "extensions.refstorage"))
        return fail(REF_STORAGE_UNREADABLE);
    return {};
}

} // namespace git
