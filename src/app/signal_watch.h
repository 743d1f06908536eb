#pragma once
// SIGINT and SIGTERM end the application cleanly: the Exit run event and its clean-up (terminals
// hung up, every child ended) still happen, as for a quit from the menu.
#include <thread>

namespace shell {
class App;
}

namespace entry {

// Installed for the life of the object; the default handling comes back when it ends.
class SignalWatch {
public:
    explicit SignalWatch(shell::App &app);
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

private:
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
};

} // namespace entry
