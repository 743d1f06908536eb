/*
 * Turns inotify events from folder trees into Event values for one handler. The caller's thread
 * adds watches through add_recursive, while a delivery thread polls inotify, finds the folder of
 * an event by its watch descriptor and calls the handler. That thread also adds watches when
 * folders appear, so a mutex guards the descriptor map. An eventfd wakes the poll when the Watcher
 * is destroyed, and the destructor joins the thread before the state goes away.
 */
#include "platform/fs_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::fs_watch {

namespace fs = std::filesystem;

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW are conditions on adding a watch, not events: a path that is a
// plain file or a symbolic link is refused with an error.
constexpr uint32_t MASK = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                          IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string os_error(int code) {
    return std::error_code(code, std::system_category()).message();
}

} // namespace

struct Watcher::State {
    Handler handler;
    int inotify = -1;
    int wake = -1; // an eventfd that ends the delivery thread
    std::mutex mutex;
    std::map<int, fs::path> folders; // watch descriptor -> folder
    std::thread thread;

    ~State() {
        if (wake >= 0)
            ::close(wake);
        if (inotify >= 0)
            ::close(inotify);
    }

    // Adds one folder; the system's error text on failure.
    Status add_one(const fs::path &folder) {
        int wd = ::inotify_add_watch(inotify, folder.c_str(), MASK);
        if (wd < 0)
            return fail(os_error(errno));
        // inotify returns the same descriptor when a folder already watched is added again, so a
        // folder moved within the tree has its old path replaced here.
        std::lock_guard lock(mutex);
        folders[wd] = folder;
        return {};
    }

    // `found`, when given, gets every entry the tree holds once its folders are watched.
    Status add_tree(const fs::path &folder, bool report_first_error, std::vector<fs::path> *found = nullptr) {
        // The watch goes on before the listing, so an entry made meanwhile is seen by one or the
        // other, perhaps by both, but not missed.
        if (auto added = add_one(folder); !added)
            return report_first_error ? added : Status{};
        std::error_code ec;
        fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (found)
                found->push_back(it->path());
            std::error_code type_ec;
            if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
                // Done before the increment that descends into the folder, which keeps the order
                // of watch, then list, at each level.
                auto added = add_one(it->path());
                if (!added && report_first_error)
                    return added;
            }
        }
        if (ec && report_first_error)
            return fail(ec.message());
        return {};
    }

    void deliver(const inotify_event &raw) {
        // An overflow event has no valid descriptor (wd is -1), so it is handled before the map
        // lookup, which would drop it.
        if (raw.mask & IN_Q_OVERFLOW) {
            handler(Event{Event::Kind::Change, {}, true, {}});
            return;
        }
        // The path is copied so the lock can be released before add_tree, which takes the same
        // non-recursive mutex, and before the handler runs.
        fs::path folder;
        {
            std::lock_guard lock(mutex);
            auto it = folders.find(raw.wd);
            if (it == folders.end())
                return;
            folder = it->second;
            if (raw.mask & IN_IGNORED) {
                folders.erase(it);
                return;
            }
        }
        std::vector<fs::path> paths{raw.len && raw.name[0] ? folder / raw.name : folder};
        // A folder that appears is watched from now on, with whatever it already holds. What was
        // made inside it before its watch was in place raised no event of its own (a folder and
        // its files written at once, a tree moved in): it is reported with the folder.
        if ((raw.mask & IN_ISDIR) && (raw.mask & (IN_CREATE | IN_MOVED_TO)))
            (void)add_tree(paths.front(), false, &paths);
        Event::Kind kind = (raw.mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) &&
                                   !(raw.mask & ~(IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE | IN_ISDIR))
                               ? Event::Kind::Access
                               : Event::Kind::Change;
        handler(Event{kind, std::move(paths), false, {}});
    }

    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        pollfd fds[2] = {{inotify, POLLIN, 0}, {wake, POLLIN, 0}};
        while (true) {
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR)
                    continue;
                handler(Event{Event::Kind::Error, {}, false, os_error(errno)});
                return;
            }
            // Checked before inotify, so a stop request wins over events still waiting to be read.
            if (fds[1].revents)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            ssize_t n = ::read(inotify, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                handler(Event{Event::Kind::Error, {}, false, os_error(errno)});
                return;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + offset);
                deliver(*event);
                // The name after the header is padded, and len counts the padding: a 16-byte
                // header with len 16 moves on by 32 bytes, whatever the name's own length.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
};

Result<std::unique_ptr<Watcher>> Watcher::create(Handler handler) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotify < 0)
        return fail(os_error(errno));
    state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0)
        return fail(os_error(errno));
    try {
        state->thread = std::thread([raw = state.get()] { raw->run(); });
    } catch (const std::system_error &error) {
        return fail(error.code().message());
    }
    return std::unique_ptr<Watcher>(new Watcher(std::move(state)));
}

Watcher::Watcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The write makes the eventfd readable, and the join waits for a handler call in progress. The
// handler must therefore not destroy its own Watcher, since a thread cannot join itself.
Watcher::~Watcher() {
    std::uint64_t one = 1;
    (void)!::write(state_->wake, &one, sizeof one);
    if (state_->thread.joinable())
        state_->thread.join();
}

Status Watcher::add_recursive(const fs::path &folder) {
    return state_->add_tree(folder, true);
}

} // namespace platform::fs_watch
