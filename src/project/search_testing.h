#pragma once
// Test hook for project::search: the walk it runs can be replaced, so tests can inject walker
// errors (CI runs as root, where permissions cannot make a folder unreadable), feed more entries
// than a test tree should hold, or change the window's project while the walk runs.
#include <filesystem>
#include <functional>

#include "project/walk.h"
#include "support/result.h"

namespace project::search::testing {

using Walk = std::function<Status(const std::filesystem::path &root, const WalkOptions &options,
                                  const WalkVisitor &visit)>;

// An empty function restores project::walk. Process-wide: tests that set it must not search
// concurrently.
void set_walk(Walk walk);

} // namespace project::search::testing
