/*
 * Reports changes to chosen files through one inotify instance shared by the whole process.
 * watch() records the files and their parent folders in a state, and the hub adds a kernel watch
 * for each folder, counting its users. A detached reader thread turns each event back into a path,
 * picks the matching subscribers under the hub's mutex, then runs their handlers under each
 * state's own mutex. Destroying the subscription undoes the registration and waits for a running
 * handler.
 */
#include "platform/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace platform::file_watch {

namespace fs = std::filesystem;

namespace {

// Without IN_MODIFY, written content is reported when the writer closes the file, not at each
// write. IN_ONLYDIR makes adding a watch fail on anything but a folder.
constexpr std::uint32_t MASK = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                               IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

} // namespace

struct Subscription::State {
    std::mutex mutex; // held while the handler runs
    bool alive = true;
    Handler handler;
    std::set<fs::path> files;
    std::set<fs::path> folders;
    std::vector<int> descriptors;
};

namespace {

// The process's one inotify instance and its reader. Made on first use and kept for the life of
// the process: the reader thread is never joined.
class Hub {
public:
    static Hub *get() {
        static Hub *hub = [] {
            auto *made = new Hub();
            if (made->fd_ < 0) {
                // Kept so that each later add() can report why there is no inotify instance.
                made->error_ = std::error_code(errno, std::system_category()).message();
                return made;
            }
            std::thread([made] { made->run(); }).detach();
            return made;
        }();
        return hub;
    }

    Status add(const std::shared_ptr<Subscription::State> &state) {
        if (fd_ < 0)
            return fail(error_);
        std::lock_guard lock(mutex_);
        for (const auto &folder : state->folders) {
            const int wd = ::inotify_add_watch(fd_, folder.c_str(), MASK);
            if (wd < 0) {
                const std::string error = std::error_code(errno, std::system_category()).message();
                // Gives back the folders already added, so a failed subscription leaves no watch
                // behind.
                release(*state);
                return fail(error);
            }
            // inotify returns the same descriptor for a folder it already watches, hence the
            // count: two subscriptions in /a make it 2, and the kernel watch goes when the second
            // is released.
            ++uses_[wd];
            folders_[wd] = folder;
            state->descriptors.push_back(wd);
        }
        subscribers_.push_back(state);
        return {};
    }

    void remove(const std::shared_ptr<Subscription::State> &state) {
        std::lock_guard lock(mutex_);
        std::erase(subscribers_, state);
        release(*state);
    }

private:
    Hub() : fd_(::inotify_init1(IN_CLOEXEC)) {}

    // With the hub's mutex held: the state's folders are watched no more unless others use them.
    void release(Subscription::State &state) {
        for (int wd : state.descriptors)
            if (--uses_[wd] == 0) {
                uses_.erase(wd);
                folders_.erase(wd);
                ::inotify_rm_watch(fd_, wd);
            }
        state.descriptors.clear();
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd wait{fd_, POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR)
                return;
            const ssize_t size = ::read(fd_, buffer, sizeof buffer);
            if (size <= 0)
                continue;
            for (ssize_t at = 0; at < size;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // Records vary in length: the fixed header is followed by len bytes of padded
                // name, so a 16-byte header with len 16 advances 32 bytes.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->mask & IN_IGNORED)
                    continue;
                deliver(*event);
            }
        }
    }

    void deliver(const inotify_event &event) {
        std::vector<std::shared_ptr<Subscription::State>> targets;
        fs::path path;
        {
            std::lock_guard lock(mutex_);
            auto folder = folders_.find(event.wd);
            // Events still queued for a watch that has been released end here.
            if (folder == folders_.end())
                return;
            // An event without a name concerns the watched folder itself and goes to all
            // subscribers of that folder; a named one goes just to those that listed that exact
            // path.
            path = event.len ? folder->second / event.name : folder->second;
            const bool whole_folder = !event.len;
            for (const auto &state : subscribers_)
                if (whole_folder ? state->folders.contains(path) : state->files.contains(path))
                    targets.push_back(state);
        }
        // The hub's mutex is free by now, so a handler may call watch(). The alive check skips a
        // subscription destroyed after the targets were collected.
        for (const auto &state : targets) {
            std::lock_guard lock(state->mutex);
            if (state->alive)
                state->handler(path);
        }
    }

    int fd_;
    std::string error_;
    std::mutex mutex_;
    std::map<int, fs::path> folders_;
    std::map<int, int> uses_;
    std::vector<std::shared_ptr<Subscription::State>> subscribers_;
};

} // namespace

Subscription::~Subscription() {
    Hub::get()->remove(state_);
    // Waits for a handler in progress; once the destructor returns, none runs again. A handler
    // must therefore not destroy its own subscription, as its thread already holds this mutex.
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
}

Result<std::unique_ptr<Subscription>> watch(const std::vector<fs::path> &files, Handler handler) {
    auto state = std::make_shared<Subscription::State>();
    state->handler = std::move(handler);
    for (const auto &file : files) {
        state->files.insert(file);
        // Watching the folder rather than the file keeps reports coming when the file is replaced
        // by a rename or does not exist yet.
        state->folders.insert(file.parent_path());
    }
    LX_TRY(Hub::get()->add(state));
    return std::make_unique<Subscription>(std::move(state));
}

} // namespace platform::file_watch
