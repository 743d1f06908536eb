#pragma once
// The one answer a writer gives where git's lock on a file it writes is held: by another git
// program, or left by one that stopped before it let go. Private to the git module.
#include <string>
#include <vector>

namespace git {

// The refusal for git's locks on any of its files (`locks`, the lock files' paths: HEAD's, a
// branch's, packed-refs', the configuration's, the index's), each named with its removal, as the
// index's own refusal (index_locked) words it. libgit2's refusal to take such a lock is answered in
// these words wherever a writer meets it (error_text).
std::string files_locked(const std::vector<std::string> &locks);

} // namespace git
