#pragma once
// The diff options of every patch printed through libgit2. Include it from .cpp files only: it
// brings in <git2.h>.
#include <git2.h>

#include <optional>
#include <string_view>

namespace git {

// The id length git prints for a core.abbrev value libgit2 cannot map ("auto", "no", "false",
// "off", ""); none for a number, which libgit2 reads itself, and for a value git refuses too.
std::optional<int> unmapped_abbrev(std::string_view value);

// GIT_DIFF_OPTIONS_INIT, with the id length set where the configuration's core.abbrev would make
// libgit2's printer fail, as it reads the configuration only while the length is unset.
git_diff_options patch_options(git_config &config);
git_diff_options patch_options(git_repository &repository);

} // namespace git
