// The patch of a path in merge conflict. libgit2 shows an unmerged entry as a deletion against
// HEAD and as a file of mode 0 against the working tree; git shows neither: it notes the path as
// unmerged where the index is compared, and the working file, conflict markers and all, against
// our side where the working tree is.
#include "git/commands.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/objects.h"
#include "git/patch_options.h"
#include "git/unrun_filters.h"
#include "project/paths_impl.h"

namespace git {

namespace {
namespace lx_git_conflict_diff {

using Patch = std::unique_ptr<git_patch, Deleter<git_patch_free>>;
using FilterList = std::unique_ptr<git_filter_list, Deleter<git_filter_list_free>>;

constexpr std::size_t FILE_LIMIT = 64u << 20;

} // namespace lx_git_conflict_diff
} // namespace

std::optional<Result<PrintedPatch>> conflict_patch(git_repository &repo, const fs::path &root,
                                                   const std::string &path, bool staged,
                                                   const std::optional<IndexData> &index) {
    using lx_git_conflict_diff::FILE_LIMIT, lx_git_conflict_diff::FilterList, lx_git_conflict_diff::Patch;
    if (!index)
        return std::nullopt;
    bool unmerged = false;
    std::optional<ObjectId> ours;
    for (const auto &entry : index->entries) {
        if (entry.path != path || entry.stage() == 0)
            continue;
        unmerged = true;
        if (entry.stage() == 2)
            ours = entry.id;
    }
    if (!unmerged)
        return std::nullopt;
    if (staged)
        return Result<PrintedPatch>(PrintedPatch{"* Unmerged path " + path + "\n"});

    // The working file beneath the held project folder: a link on the way answers its error.
    std::string working;
    FileRead read = FileRead::Absent;
    if (auto at = project::open_project_file(root, path, false))
        read = read_file_at(at->folder.get(), at->name.c_str(), FILE_LIMIT, false, working);
    else if (at.error() != "File does not exist")
        return Result<PrintedPatch>(fail(at.error()));
    if (read == FileRead::Refused)
        return std::nullopt; // a link or an oversized file: the general diff answers

    // The clean filters and the diff driver are found through attributes, for which libgit2 reads
    // the index: a split or sparse index must be handed over first, or libgit2 refuses it.
    std::string_view paths[] = {path};
    LX_TRY_VOID(readable_index(repo, paths, true));
    Blob blob; // none when our side deleted the path
    if (ours) {
        git_oid id;
        std::copy(ours->begin(), ours->end(), id.id);
        git_blob *raw = nullptr;
        if (git_blob_lookup(&raw, &repo, &id) != 0)
            return Result<PrintedPatch>(fail(error_text()));
        blob.reset(raw);
    }
    // The working text as it would be staged: through the clean filters its attributes ask for.
    git_buf cleaned = GIT_BUF_INIT;
    struct Dispose {
        git_buf &buf;
        ~Dispose() { git_buf_dispose(&buf); }
    } dispose{cleaned};
    std::string_view content = working;
    if (read == FileRead::Read) {
        if (auto unrun = unrun_filter(repo, path); !unrun)
            return Result<PrintedPatch>(fail(unrun.error()));
        else if (*unrun)
            return Result<PrintedPatch>(fail(unrun_filter_refusal(path, **unrun, "git diff")));
        git_filter_list *raw_filters = nullptr;
        if (git_filter_list_load(&raw_filters, &repo, blob.get(), path.c_str(), GIT_FILTER_TO_ODB,
                                 GIT_FILTER_DEFAULT) != 0)
            return Result<PrintedPatch>(fail(error_text()));
        FilterList filters(raw_filters);
        if (filters) {
            if (git_filter_list_apply_to_buffer(&cleaned, filters.get(), working.data(), working.size()) != 0)
                return Result<PrintedPatch>(fail(error_text()));
            // An empty result may come back without a buffer, which the patch would read as no file.
            content = cleaned.size ? std::string_view(cleaned.ptr, cleaned.size) : std::string_view("");
        }
    }
    git_diff_options options = patch_options(repo);
    git_patch *raw_patch = nullptr;
    int rc = git_patch_from_blob_and_buffer(&raw_patch, blob.get(), path.c_str(),
                                            read == FileRead::Read ? content.data() : nullptr, content.size(),
                                            path.c_str(), &options);
    Patch patch(raw_patch);
    if (rc != 0)
        return Result<PrintedPatch>(fail(error_text()));
    if (!patch)
        return Result<PrintedPatch>(PrintedPatch{});
    return print_patch(*patch);
}

} // namespace git
