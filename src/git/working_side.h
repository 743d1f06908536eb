#pragma once
// The working side of a patch as the project holds it. libgit2 reads a working file by its path, so
// a folder swapped for a link while it reads would put another file's bytes in a patch: every line
// a patch prints from the working side is held to the file read beneath the opened project folder.
// Include it from .cpp files only: it brings in <git2.h>.
#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/result.h"

namespace git {

class WorkingSide {
public:
    // The new side of `delta` read beneath the held project folder `root` and cleaned by the filters
    // a diff applies (a link: its target). Where the delta has no working side (a deleted file, a
    // submodule's commit) every line passes. Errors: the held root's refusals
    // (project::held_refusal), the read's, and libgit2's texts.
    static Result<WorkingSide> read(git_repository &repository, const std::filesystem::path &root,
                                    const git_diff_delta &delta);
    // Whether `line`, where it is printed from the working side (a context or an added line), is the
    // line the file holds at its number; every other line passes.
    bool holds(const git_diff_line &line) const;

private:
    bool checked_ = false;
    std::string text_;
    std::vector<std::pair<std::size_t, std::size_t>> lines_; // offset and length of each in text_
};

} // namespace git
