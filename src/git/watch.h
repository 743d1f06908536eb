#pragma once
// Repository watchers of the windows' projects: one watch per window over its project folder and
// its repository's metadata folders, which tells that window "lanternix:git-changed" once a burst
// of changes on disk has settled.
//
// Lock order: the window's project lock, then GitWatches. The watch's own thread takes only the
// project lock, and emits after releasing it.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "support/guarded.h"
#include "support/result.h"

namespace shell {
class App;
}

namespace git_watch {

inline constexpr std::string_view CHANGED_EVENT = "lanternix:git-changed";

// What the interface learns about a watch; the payload of CHANGED_EVENT.
struct WatchView {
    std::string root;  // as the interface sent it
    std::string watch; // a version 4 UUID
};
void to_json(nlohmann::ordered_json &json, const WatchView &view);

// The running watch: dropping it ends the watch (its thread ends without telling anyone).
class DiskWatch;
struct DiskWatchFree {
    void operator()(DiskWatch *watch) const noexcept;
};

struct Subscription {
    WatchView view;
    std::unique_ptr<DiskWatch, DiskWatchFree> disk;
};

// Every window's watch, by window label; registered once at start-up, empty.
struct GitWatches {
    support::Guarded<std::map<std::string, Subscription, std::less<>>> subscriptions;
};

// How long a burst is merged: until `quiet` passes without a change, at most `limit` after the first.
struct Debounce {
    std::chrono::milliseconds quiet{200};
    std::chrono::milliseconds limit{1000};
};
// Tests shorten the debounce; watches started afterwards use the new timings.
void set_debounce(Debounce debounce);

// Whether a change at `relative` (a path inside a repository's metadata folder) counts: not inside
// "objects" or "logs", and not a lock file.
bool metadata_change(const std::filesystem::path &relative);

// The two commands ("git.enabled", "git.autoRefresh": `git_watch_disabled`).
Result<std::string> start_git_watch(shell::App &app, std::string_view window, const std::string &root);
Status stop_git_watch(shell::App &app, std::string_view window, std::string_view watch);

// Ends the window's watch (window destroyed, or `main` opening another project); ends every watch
// (application exit). Both do nothing when the watches are unavailable.
void close_window(shell::App &app, std::string_view window);
void stop_all(shell::App &app);

} // namespace git_watch
