#pragma once
// A temporary project that is a git repository (initial branch "main"), with the git command line
// at hand for setting up states and for comparing answers with what git itself says. libgit2 and
// the git command line both read configuration only from the fixture's own empty home, never from
// the user's, and the repository starts with no author identity configured.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git.h"
#include "support/temp_project.h"

class TempRepo : public TempProject {
public:
    // `init` false leaves a plain folder (no ".git").
    explicit TempRepo(bool init = true);

    // The home folder whose ".gitconfig" serves as the global configuration.
    const std::filesystem::path &home() const { return home_.path(); }

    // Runs `git <args>` in the root; answers standard output, throws with standard error on failure.
    std::string git(std::vector<std::string> args) const;
    // Same, answering the exit status and ignoring failures.
    int git_status_code(std::vector<std::string> args) const;

    // Writes the files, stages everything and commits; answers the new HEAD id.
    std::string commit(std::string_view message,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> files = {});
    // HEAD's commit id, or "" on an unborn branch.
    std::string head() const;
    // A fresh repository handle (throws when it cannot be opened).
    git::Repository open() const;

private:
    TempDir home_;
};
