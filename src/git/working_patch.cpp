// A working file's patch from the bytes read beneath the project folder.
#include "git/working_patch.h"

#include <charconv>

#include "git/config_view.h"
#include "git/unrun_filters.h"
#include "git/working_side.h"

namespace git {

namespace {

// Whether libgit2 would load the new side from the working tree to print the delta.
bool loads_working_file(const git_diff_delta &delta, const git_diff_options &options) {
    switch (delta.status) {
    case GIT_DELTA_ADDED:
    case GIT_DELTA_MODIFIED:
    case GIT_DELTA_RENAMED:
    case GIT_DELTA_COPIED:
        break;
    case GIT_DELTA_UNTRACKED:
        if (options.flags & GIT_DIFF_SHOW_UNTRACKED_CONTENT)
            break;
        return false;
    default:
        return false;
    }
    // A submodule's side is a line naming its commit, a folder's nothing: no file is loaded.
    for (auto mode : {delta.old_file.mode, delta.new_file.mode})
        if (mode == GIT_FILEMODE_COMMIT || mode == GIT_FILEMODE_TREE)
            return false;
    return delta.new_file.path != nullptr;
}

Result<Blob> blob(git_repository &repository, const git_oid &id) {
    git_blob *raw = nullptr;
    int rc = git_blob_lookup(&raw, &repository, &id);
    Blob found(raw);
    LX_TRY_VOID(git(rc));
    return found;
}

Result<ConfigView> configuration(git_repository &repository) {
    git_config *raw = nullptr;
    LX_TRY_VOID(git(git_repository_config_snapshot(&raw, &repository)));
    return ConfigView(Config(raw));
}

// A patch of two contents prints ids at libgit2's default length, not the one the configuration asks
// for: that is handed over in the options.
Status abbreviated_as_configured(git_repository &repository, git_diff_options &options) {
    if (options.id_abbrev != 0)
        return {};
    auto config = LX_TRY(configuration(repository));
    int abbrev = 0;
    if (auto text = config.text("core.abbrev");
        text && std::from_chars(text->data(), text->data() + text->size(), abbrev).ec == std::errc() &&
        abbrev > 0 && abbrev <= GIT_OID_HEXSZ)
        options.id_abbrev = static_cast<uint16_t>(abbrev);
    return {};
}

// A patch of two contents prints libgit2's default prefixes, not those the configuration gives a
// diff of the working tree: none under diff.noprefix, the letters of the compared sides under
// diff.mnemonicPrefix.
Status prefixed_as_configured(git_repository &repository, WorkingBase base, git_diff_options &options) {
    if (options.old_prefix && options.new_prefix)
        return {};
    auto config = LX_TRY(configuration(repository));
    if (config.flag("diff.noprefix", false)) {
        options.old_prefix = options.new_prefix = "";
    } else if (config.flag("diff.mnemonicprefix", false)) {
        options.old_prefix = base == WorkingBase::tree ? "c/" : "i/";
        options.new_prefix = "w/";
    }
    return {};
}

// A patch of bytes alone knows no repository, so not the file's diff attribute either: it is handed
// over in the options.
Status without_repository(git_repository &repository, const char *path, git_diff_options &options) {
    auto config = LX_TRY(configuration(repository));
    const char *value = nullptr;
    LX_TRY_VOID(git(git_attr_get(&value, &repository, GIT_ATTR_CHECK_FILE_THEN_INDEX, path, "diff")));
    switch (git_attr_value(value)) {
    case GIT_ATTR_VALUE_TRUE:
        options.flags |= GIT_DIFF_FORCE_TEXT;
        break;
    case GIT_ATTR_VALUE_FALSE:
        options.flags |= GIT_DIFF_FORCE_BINARY;
        break;
    case GIT_ATTR_VALUE_STRING:
        // A named driver decides by its "binary" setting, where it has one.
        if (auto binary = config.text((std::string("diff.") + value + ".binary").c_str()))
            options.flags |= is_false(binary) ? GIT_DIFF_FORCE_TEXT : GIT_DIFF_FORCE_BINARY;
        break;
    case GIT_ATTR_VALUE_UNSPECIFIED:
        break;
    }
    return {};
}

template <class Root>
Result<FilePatch> patch_beneath(git_repository &repository, const Root &root, git_diff &diff, std::size_t k,
                                const git_diff_options &options, git_index *index, WorkingBase base) {
    const git_diff_delta &delta = *git_diff_get_delta(&diff, k);
    FilePatch out;
    if (!loads_working_file(delta, options)) {
        git_patch *raw = nullptr;
        int rc = git_patch_from_diff(&raw, &diff, k);
        out.patch.reset(raw);
        LX_TRY_VOID(git(rc));
        return out;
    }
    const char *path = delta.new_file.path;
    const char *old_path = delta.old_file.path ? delta.old_file.path : path;
    Blob old_blob;
    if (delta.old_file.mode != 0 && !git_oid_is_zero(&delta.old_file.id))
        old_blob = LX_TRY(blob(repository, delta.old_file.id));

    // Where the diff took the index's word for the file, git shows the index's blob as the working
    // side too: the working file is not read.
    Blob new_blob;
    const bool known = (delta.new_file.flags & GIT_DIFF_FLAG_VALID_ID) != 0;
    if (known && index) {
        const git_index_entry *entry = git_index_get_bypath(index, path, 0);
        if (entry && git_oid_equal(&entry->id, &delta.new_file.id))
            new_blob = LX_TRY(blob(repository, delta.new_file.id));
    }
    if (!new_blob) {
        if (delta.new_file.mode != GIT_FILEMODE_LINK)
            if (auto attribute = LX_TRY(unrun_filter(repository, path)))
                return fail(unrun_filter_refusal(path, *attribute, "git diff"));
        auto side = LX_TRY(WorkingSide::read(repository, root, delta));
        out.working = std::make_unique<std::string>(std::move(side).take());
        if (known) {
            git_oid read;
            LX_TRY_VOID(git(git_odb_hash(&read, out.working->data(), out.working->size(), GIT_OBJECT_BLOB)));
            if (!git_oid_equal(&read, &delta.new_file.id))
                return fail(CHANGED_WHILE_READ);
        }
    }

    git_diff_options patch_options = options;
    patch_options.pathspec = {nullptr, 0};
    LX_TRY_VOID(abbreviated_as_configured(repository, patch_options));
    LX_TRY_VOID(prefixed_as_configured(repository, base, patch_options));
    if (!old_blob && !new_blob)
        LX_TRY_VOID(without_repository(repository, path, patch_options));
    git_patch *raw = nullptr;
    // An empty working file is handed over as an empty buffer, not as none, which would read as a
    // deletion.
    int rc = new_blob
                 ? git_patch_from_blobs(&raw, old_blob.get(), old_path, new_blob.get(), path, &patch_options)
                 : git_patch_from_blob_and_buffer(&raw, old_blob.get(), old_path, out.working->c_str(),
                                                  out.working->size(), path, &patch_options);
    out.patch.reset(raw);
    LX_TRY_VOID(git(rc));
    if (!out.patch)
        return out;
    // The patch of two contents takes both for files of one plain mode, told apart by their ids
    // alone; what the diff found stands in the header, as libgit2 would print it from the diff.
    auto &printed = const_cast<git_diff_delta &>(*git_patch_get_delta(out.patch.get()));
    printed.status = delta.status;
    printed.similarity = delta.similarity;
    printed.old_file.mode = delta.old_file.mode;
    printed.new_file.mode = delta.new_file.mode;
    // An untracked file shows with the mode git would stage it with, which is a plain file's where
    // the repository does not trust the executable bit.
    if (delta.status == GIT_DELTA_UNTRACKED && delta.new_file.mode == GIT_FILEMODE_BLOB_EXECUTABLE &&
        !LX_TRY(configuration(repository)).flag("core.filemode", true))
        printed.new_file.mode = GIT_FILEMODE_BLOB;
    return out;
}

} // namespace

Result<FilePatch> working_patch(git_repository &repository, const std::filesystem::path &root, git_diff &diff,
                                std::size_t k, const git_diff_options &options, git_index *index,
                                WorkingBase base) {
    return patch_beneath(repository, root, diff, k, options, index, base);
}

Result<FilePatch> working_patch(git_repository &repository, const project::OpenedRoot &root, git_diff &diff,
                                std::size_t k, const git_diff_options &options, git_index *index,
                                WorkingBase base) {
    return patch_beneath(repository, root, diff, k, options, index, base);
}

} // namespace git
