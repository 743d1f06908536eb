#pragma once
// The core's own definitions of libgit2's two pattern iterations over settings
// (config_matching.cpp), which keep libgit2 1.5.1 from losing memory on every name that does not
// match.

namespace git {

// Whether this program's definitions are the ones libgit2 reaches: false where the dynamic linker
// bound libgit2's own (a program that does not export them).
bool config_matching_in_place();

} // namespace git
