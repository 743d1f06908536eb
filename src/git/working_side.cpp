// The working side of a patch read beneath the opened project folder, line by line.
#include "git/working_side.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "git/impl.h"
#include "project/held_files.h"
#include "project/paths_impl.h"
#include "support/fd_io.h"

namespace git {

namespace {

using FilterList = std::unique_ptr<git_filter_list, Deleter<git_filter_list_free>>;

template <class Root> Result<std::string> link_target(const Root &root, const char *path) {
    auto at = LX_TRY(project::open_project_file(root, path, false));
    std::string target(PATH_MAX + 1, '\0');
    ssize_t n = ::readlinkat(at.folder.get(), at.name.c_str(), target.data(), target.size());
    if (n < 0)
        return fail(support::os_error(errno));
    if (static_cast<std::size_t>(n) == target.size())
        return fail(support::os_error(ENAMETOOLONG));
    target.resize(static_cast<std::size_t>(n));
    return target;
}

} // namespace

Result<WorkingSide> WorkingSide::read(git_repository &repository, const fs::path &root,
                                      const git_diff_delta &delta) {
    return read_beneath(repository, root, delta);
}

Result<WorkingSide> WorkingSide::read(git_repository &repository, const project::OpenedRoot &root,
                                      const git_diff_delta &delta) {
    return read_beneath(repository, root, delta);
}

template <class Root>
Result<WorkingSide> WorkingSide::read_beneath(git_repository &repository, const Root &root,
                                              const git_diff_delta &delta) {
    WorkingSide side;
    if (delta.status == GIT_DELTA_DELETED || delta.new_file.mode == GIT_FILEMODE_COMMIT ||
        !delta.new_file.path)
        return side;
    if (delta.new_file.mode == GIT_FILEMODE_LINK) {
        side.text_ = LX_TRY(link_target(root, delta.new_file.path));
    } else {
        // The new side's size is the file's as libgit2 met it, or its index blob's where only the
        // index changed, which end-of-line conversion may have made up to half as long.
        constexpr std::uint64_t FLOOR = 64u << 20;
        auto bytes = LX_TRY(project::read_file(root, delta.new_file.path,
                                               std::max<std::uint64_t>(FLOOR, delta.new_file.size * 2)));
        git_filter_list *raw = nullptr;
        LX_TRY_VOID(git(git_filter_list_load(&raw, &repository, nullptr, delta.new_file.path,
                                             GIT_FILTER_TO_ODB, GIT_FILTER_ALLOW_UNSAFE)));
        FilterList filters(raw);
        if (filters) {
            git_buf cleaned = GIT_BUF_INIT;
            int rc = git_filter_list_apply_to_buffer(&cleaned, filters.get(), bytes.data(), bytes.size());
            // An empty result may come back without a buffer at all.
            if (rc == 0 && cleaned.size > 0)
                side.text_.assign(cleaned.ptr, cleaned.size);
            git_buf_dispose(&cleaned);
            LX_TRY_VOID(git(rc));
        } else {
            side.text_ = std::move(bytes);
        }
    }
    return side;
}

} // namespace git
