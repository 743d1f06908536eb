#pragma once
// Notifications of changes under folders, recursively: inotify behind a small interface. Folders
// that appear under a watched folder are watched as they appear. The handler runs on the watcher's
// own delivery thread, once per notification, and must not block.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace platform::fs_watch {

struct Event {
    enum class Kind {
        Change, // something was created, written, removed, renamed or had its attributes changed
        Access, // read or opened without a change
        Error,  // the watcher itself failed; `error` says how
    };
    Kind kind = Kind::Change;
    std::vector<std::filesystem::path> paths; // absolute
    bool rescan = false; // notifications were lost: anything under the watched folders may have changed
    std::string error;
};

using Handler = std::function<void(const Event &)>;

class Watcher {
public:
    // Starts the delivery thread; the system's error text when the watcher cannot be created.
    static Result<std::unique_ptr<Watcher>> create(Handler handler);
    // Stops delivery: once this returns the handler is not running and is never called again.
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    // Watches `folder` and every folder under it (symbolic links are not followed).
    Status add_recursive(const std::filesystem::path &folder);

private:
    struct State;
    explicit Watcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace platform::fs_watch
