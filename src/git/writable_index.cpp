// Index forms git writes and libgit2 cannot: libgit2 refuses to load an index holding an extension
// it does not know ("unsupported mandatory extension"), so it can write none back. Our readers hand
// libgit2 the entries our own reader reads (readable_index); a writer cannot, and is refused in
// words the user can act on.
#include "git/impl.h"

namespace git {

std::optional<std::string> unwritable_index_text(std::string_view message) {
    constexpr std::string_view REFUSAL = "unsupported mandatory extension: '";
    if (message == std::string(REFUSAL) + "sdir'")
        return SPARSE_INDEX_UNWRITABLE;
    if (message == std::string(REFUSAL) + "link'")
        return SPLIT_INDEX_UNWRITABLE;
    return std::nullopt;
}

Status writable_index(git_repository &repository) {
    ensure_libgit2();
    // libgit2 keeps the index it loads with the repository, so the writer's own reading costs nothing
    // more.
    git_index *raw = nullptr;
    int rc = git_repository_index(&raw, &repository);
    Index index(raw);
    return git(rc);
}

} // namespace git
