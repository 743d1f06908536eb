#pragma once
// The core's own definitions of libgit2's pattern iterations over settings (config_matching.cpp),
// which libgit2 calls back into in place of its own: they keep libgit2 1.5.1 from losing memory on
// every name that does not match, and match names byte for byte whatever the locale. They take
// libgit2's place only in a program that exports them, as every program linking the core does
// (CMakeLists.txt); a program that does not is refused every repository.

#include "support/result.h"

namespace git {

// Whether this program's definitions are the ones libgit2 reaches: false where the dynamic linker
// bound libgit2's own (a program that does not export them).
bool config_matching_in_place();

// Asks config_matching_in_place once, after libgit2 is set up (init_libgit2); where the answer is
// no, one line on standard error says so.
void check_config_matching();

// Nothing where the definitions are in place; otherwise CONFIG_MATCHING_MISSING, which every
// repository opener answers.
Status config_matching_required();

inline constexpr const char *CONFIG_MATCHING_MISSING =
    "libgit2 does not reach this program's own configuration readers (git_config_foreach_match, "
    "git_config_backend_foreach_match, git_config_iterator_glob_new, git_config_multivar_iterator_new, "
    "git_config_get_multivar_foreach in src/git/config_matching.cpp): the program must export them, as "
    "the core's link options ask, or every repository it opens loses memory. No repository is opened.";

} // namespace git
