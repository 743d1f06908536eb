#pragma once
// The conversions git makes of a working file that libgit2 does not: a filter driver's clean command
// and a working-tree encoding. libgit2 runs only its built-in line-end and ident filters, so the
// bytes it would compare or store for such a file are not git's; a reader or writer of the working
// side refuses it by name instead. Include it from .cpp files only: it brings in <git2.h>.
#include <git2.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace git {

// The attribute of `path`, as its attribute files write it ("filter=up",
// "working-tree-encoding=UTF-16LE"), that asks for a conversion git makes and libgit2 does not: a
// filter driver git would run (one with a clean or process command, or a required one) or a
// working-tree encoding other than UTF-8. None where libgit2's own filters are all the path needs.
// Errors: libgit2's texts.
// With `checkout`, the conversion git makes on the way out to the working tree: a driver with a
// smudge or process command (or a required one), or that encoding.
Result<std::optional<std::string>> unrun_filter(git_repository &repository, const std::string &path,
                                                bool checkout = false);

// The refusal for `path` whose `attribute` unrun_filter named, with the git command (`git diff`,
// `git add`) that makes the conversion.
std::string unrun_filter_refusal(std::string_view path, std::string_view attribute, std::string_view command);
// Whether `error` is such a refusal, which callers that word their own failures pass on as it is.
bool is_unrun_filter_refusal(std::string_view error);

} // namespace git
