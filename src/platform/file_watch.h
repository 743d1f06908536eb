#pragma once
// Notifications of changes to chosen files, for any number of subscribers on one inotify instance
// and one reader thread shared by the whole process (the system allows a user only 128 instances).
// Files are watched through their parent folders and filtered by name, so a file replaced by an
// atomic rename still notifies, and a file that does not exist yet is watched through its folder.
// Only changes are reported: a write closed, a creation, a deletion, a move out or in, attributes;
// never each single write (a burst of them would flood every subscriber), reads or opens.
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "support/result.h"

namespace platform::file_watch {

// One change: the path of the file, or of a watched folder itself when the folder went away.
using Handler = std::function<void(const std::filesystem::path &path)>;

// Delivery stops when the subscription is destroyed: once the destructor returns, the handler is not
// running and is never called again. The handler runs on the reader thread and must not block.
class Subscription {
public:
    ~Subscription();
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;

    struct State;
    explicit Subscription(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

// Watches `files` (absolute paths; their folders must exist). The system's error text when a
// folder cannot be watched.
Result<std::unique_ptr<Subscription>> watch(const std::vector<std::filesystem::path> &files, Handler handler);

} // namespace platform::file_watch
