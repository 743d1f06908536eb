// The HTML three-way merge: git's line merge of two texts against their common ancestor. libgit2's
// file merge reads its inputs as blobs, so each call keeps them in a throw-away bare repository.
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "git/commands.h"
#include "git/impl.h"
#include "platform/temp_folder.h"
#include "support/utf8.h"

namespace git {

namespace {

// All three entries carry this one path, so with no labels set in the merge options both sides'
// conflict markers show it.
constexpr const char *LABEL = "email.html";

Result<git_oid> blob(git_repository &repo, std::string_view text) {
    git_oid id;
    LX_TRY_VOID(git(git_blob_create_from_buffer(&id, &repo, text.data(), text.size())));
    return id;
}

} // namespace

void to_json(nlohmann::ordered_json &json, const MergeResult &merge) {
    json = nlohmann::ordered_json{{"content", merge.content}, {"conflict", merge.conflict}};
}

// Overlapping edits are not a failure here: they come back as a result with `conflict` set, while
// errors are left for libgit2, the folder and non-UTF-8 output.
Result<MergeResult> git_merge_html(std::string_view base, std::string_view ours, std::string_view theirs) {
    ensure_libgit2();
    auto folder = LX_TRY(platform::TempFolder::create("lanternix-merge-"));
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKDIR | GIT_REPOSITORY_INIT_MKPATH |
                    GIT_REPOSITORY_INIT_EXTERNAL_TEMPLATE;
    options.mode = GIT_REPOSITORY_INIT_SHARED_UMASK;
    // Declared after the folder, so the handle is closed before the folder's destructor runs.
    auto repo = LX_TRY(init_handle(folder.path(), options));
    // An index entry holds its path as a bare pointer, so this string stays alive until the merge
    // is done.
    std::string label = LABEL;
    auto entry = [&](std::string_view text) -> Result<git_index_entry> {
        git_oid id = LX_TRY(blob(*repo, text));
        return index_entry(label, id, static_cast<std::uint32_t>(text.size()), GIT_FILEMODE_BLOB);
    };
    git_index_entry ancestor = LX_TRY(entry(base));
    git_index_entry our_entry = LX_TRY(entry(ours));
    git_index_entry their_entry = LX_TRY(entry(theirs));

    git_merge_file_result merged{};
    int rc = git_merge_file_from_index(&merged, repo.get(), &ancestor, &our_entry, &their_entry, nullptr);
    // Frees the buffers inside the struct, not the struct itself; taken before the check of `rc`
    // so that every return releases them.
    std::unique_ptr<git_merge_file_result, Deleter<git_merge_file_result_free>> owned(&merged);
    LX_TRY_VOID(git(rc));
    std::string_view bytes(merged.ptr ? merged.ptr : "", merged.len);
    if (!support::is_utf8(bytes))
        return fail("Merge output must be UTF-8");
    // Base "a", ours "b", theirs "a" gives "b" without conflict; with theirs "c", the content
    // holds both lines between markers and `conflict` is true.
    return MergeResult{std::string(bytes), merged.automergeable == 0};
}

} // namespace git
