#pragma once
// The working side of a patch as the project holds it. libgit2 reads a working file by its path, so
// a folder swapped for a link while it reads would put another file's bytes in a patch: a patch's
// working side is the file read beneath the opened project folder, never what libgit2 loads.
// Include it from .cpp files only: it brings in <git2.h>.
#include <git2.h>

#include <filesystem>
#include <string>
#include <utility>

#include "project/opened_root.h"
#include "support/result.h"

namespace git {

class WorkingSide {
public:
    // The new side of `delta` read beneath the held project folder `root` and cleaned by the filters
    // a diff applies (a link: its target). Where the delta has no working side (a deleted file, a
    // submodule's commit) nothing is read. Errors: the held root's refusals
    // (project::held_refusal), the read's, and libgit2's texts.
    static Result<WorkingSide> read(git_repository &repository, const std::filesystem::path &root,
                                    const git_diff_delta &delta);
    // The same beneath the project folder the request opened already.
    static Result<WorkingSide> read(git_repository &repository, const project::OpenedRoot &root,
                                    const git_diff_delta &delta);
    // The bytes read and cleaned (empty where the delta has no working side).
    const std::string &text() const { return text_; }
    std::string take() && { return std::move(text_); }

private:
    template <class Root>
    static Result<WorkingSide> read_beneath(git_repository &repository, const Root &root,
                                            const git_diff_delta &delta);
    std::string text_;
};

} // namespace git
