#pragma once
// Repository watchers of the windows' projects.

namespace git_watch {

// The repository watcher of every window; none runs at start-up.
struct GitWatches {};

} // namespace git_watch
