// The repository watcher: inotify notifications filtered on the delivery thread, merged through a
// one-slot channel and debounced on the watch's own thread before the window is told.
#include "git/watch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "context/build_info.h"
#include "git/impl.h"
#include "platform/fs_watch.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/random.h"
#include "support/utf8.h"

namespace git_watch {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Guards debounce_timings, which set_debounce may write while a watch is being started.
std::mutex debounce_mutex;
Debounce debounce_timings;

// Hands out a copy. start_git_watch takes it once per watch, so a running watch keeps the timings
// it began with.
Debounce current_debounce() {
    std::lock_guard lock(debounce_mutex);
    return debounce_timings;
}

// A channel of capacity one carrying empty messages: a pending message means "something changed
// since the thread last looked". It closes when the sending side (the event handler) goes away.
class Channel {
public:
    enum class Received { Message, Timeout, Closed };

    // Never waits: a message already pending absorbs this one.
    void try_send() {
        {
            std::lock_guard lock(mutex_);
            pending_ = true;
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_one();
    }
    // Without a timeout it waits until a message or the close. The predicate is checked before
    // sleeping and after each wake-up, so a message sent before the call is not missed and a
    // spurious wake-up is not taken for one.
    Received receive(std::optional<Clock::duration> timeout) {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return pending_ || closed_; };
        if (timeout) {
            if (!ready_.wait_for(lock, *timeout, ready))
                return Received::Timeout;
        } else {
            ready_.wait(lock, ready);
        }
        // Pending is looked at before closed: a message sent just before the close is still
        // delivered, and the next call answers Closed. Nothing resets closed_, so that answer is
        // final.
        if (pending_) {
            pending_ = false;
            return Received::Message;
        }
        return Received::Closed;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    bool pending_ = false;
    bool closed_ = false;
};

// The sending side, owned by the event handler: dropping it closes the channel.
struct Sender {
    explicit Sender(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    // A copy's destructor would close the channel while the other sender still used it, so holders
    // share one Sender through a shared_ptr.
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;
    ~Sender() { channel->close(); }
    std::shared_ptr<Channel> channel;
};

bool within(const fs::path &path, const fs::path &folder) {
    return project::path_within(path, folder);
}

// The folder itself gives an empty path, not ".", which metadata_change counts as a change.
fs::path relative_inside(const fs::path &path, const fs::path &folder) {
    fs::path relative = path.lexically_relative(folder);
    return relative == "." ? fs::path() : relative;
}

// The repository's git folder and common folder when the root is exactly its working tree.
std::vector<fs::path> metadata_folders(const fs::path &root) {
    auto opened = git::open_repository(root);
    if (!opened) {
        // A root without a repository is no failure: its files are still watched, and libgit2's
        // error is cleared so that it does not linger on this thread.
        git_error_clear();
        return {};
    }
    git::Repository repo = std::move(*opened);
    const char *workdir = git_repository_workdir(repo.get());
    // A bare repository has no working tree.
    if (!workdir)
        return {};
    std::error_code ec;
    auto canonical = fs::canonical(workdir, ec);
    if (ec || !project::same_path(canonical, root))
        return {};
    std::vector<fs::path> folders;
    // The two differ in a linked worktree: its own folder under "worktrees", then the main
    // repository's git folder. EventFilter::counts relies on this order, the more specific folder
    // first.
    for (const char *folder : {git_repository_path(repo.get()), git_repository_commondir(repo.get())}) {
        if (!folder)
            continue;
        auto path = fs::canonical(folder, ec);
        if (!ec)
            folders.push_back(path);
    }
    return folders;
}

// The root, then metadata folders outside it, without any path that lies inside another.
std::vector<fs::path> watched_paths(const fs::path &root, const std::vector<fs::path> &metadata) {
    std::vector<fs::path> paths{root};
    for (const auto &folder : metadata)
        if (!within(folder, root))
            paths.push_back(folder);
    // Paths compare component by component, so a folder sorts before what it holds and one pass is
    // enough. With root /p/wt and metadata /p/main/.git/worktrees/wt and /p/main/.git, the order
    // is /p/main/.git, its worktrees/wt, /p/wt; the second is dropped as inside the first.
    std::stable_sort(paths.begin(), paths.end());
    std::vector<fs::path> kept;
    for (const auto &path : paths)
        if (std::none_of(kept.begin(), kept.end(), [&](const fs::path &k) { return within(path, k); }))
            kept.push_back(path);
    return kept;
}

// Runs on the file-system watcher's delivery thread; never blocks.
struct EventFilter {
    std::shared_ptr<Sender> sender;
    fs::path root;
    std::vector<fs::path> metadata;

    bool counts(const fs::path &path) const {
        // Tested before the root: ".git" lies inside the root, whose rule counts everything, so
        // object and lock files would otherwise pass.
        fs::path dot_git = root / ".git";
        if (within(path, dot_git))
            return metadata_change(relative_inside(path, dot_git));
        // The first folder that holds the path decides. For a linked worktree's logs/HEAD, its own
        // folder gives "logs/HEAD", which is ignored; measured from the common folder it would be
        // "worktrees/wt/logs/HEAD" and would count.
        for (const auto &folder : metadata)
            if (within(path, folder))
                return metadata_change(relative_inside(path, folder));
        return within(path, root);
    }
    void operator()(const platform::fs_watch::Event &event) const {
        using Kind = platform::fs_watch::Event::Kind;
        // An error, a rescan or an event without paths may hide any change, so each counts as one.
        // Access events are dropped first, whatever else they carry, since reading a file changes
        // nothing. Otherwise one path that counts is enough.
        bool relevant =
            event.kind == Kind::Error ||
            (event.kind != Kind::Access && (event.rescan || event.paths.empty() ||
                                            std::any_of(event.paths.begin(), event.paths.end(),
                                                        [&](const fs::path &p) { return counts(p); })));
        if (relevant)
            sender->channel->try_send();
    }
};

// The watch's thread: wait for a change, let the burst settle, then tell the window if it still
// shows the watched project.
void watch_loop(shell::App &app, std::string label, WatchView view, std::shared_ptr<Channel> channel,
                std::shared_ptr<std::atomic<bool>> stopped, Debounce debounce) {
    using Received = Channel::Received;
    // Each pass handles one burst. A `continue` below drops that burst and waits for the next;
    // only a closed channel or the stop flag ends the thread.
    while (true) {
        if (channel->receive(std::nullopt) == Received::Closed)
            return;
        if (stopped->load(std::memory_order_acquire))
            return;
        auto first = Clock::now();
        while (true) {
            // Keeps steady changes from putting the news off for ever. With 200 ms quiet and a
            // 1000 ms limit, and a change every 150 ms, the message at 900 ms leaves 100 ms, so
            // the next wait is cut to 100 and the burst ends at 1000.
            auto left = first + debounce.limit - Clock::now();
            if (left <= Clock::duration::zero())
                break;
            auto received = channel->receive(std::min<Clock::duration>(debounce.quiet, left));
            if (received == Received::Closed)
                return;
            if (received == Received::Timeout)
                break;
            if (stopped->load(std::memory_order_acquire))
                return;
        }
        if (stopped->load(std::memory_order_acquire))
            return;
        if (!app.has_window(label))
            continue;
        auto *workspace = app.try_state<project::Workspace>();
        if (!workspace)
            continue;
        // Checked anew for each burst, since the window may have opened another project after the
        // watch began.
        bool same_project = false;
        {
            auto guard = workspace->lock(label);
            if (!guard)
                continue;
            same_project = project::selected_for(guard->root(), fs::path(view.root)).has_value();
        }
        if (same_project)
            (void)app.emit_to(label, CHANGED_EVENT, nlohmann::ordered_json(view));
    }
}

GitWatches *watches_of(shell::App &app) {
    return app.try_state<GitWatches>();
}

// Asked by the start and stop commands only; close_window and stop_all clean up whatever these
// settings say.
Status gates() {
    if (!build_info::enabled("git.enabled") || !build_info::enabled("git.autoRefresh"))
        return fail("git_watch_disabled");
    return {};
}

} // namespace

class DiskWatch {
public:
    DiskWatch(std::unique_ptr<platform::fs_watch::Watcher> watcher,
              std::shared_ptr<std::atomic<bool>> stopped)
        : watcher_(std::move(watcher)), stopped_(std::move(stopped)) {}
    // The flag first, so that the thread ends even when it wakes before the channel closes.
    ~DiskWatch() {
        // The watch's thread is not waited for here. start_git_watch can drop a window's former
        // watch while holding the project lock, the very lock that thread may be waiting for in
        // watch_loop, so a join could deadlock.
        stopped_->store(true, std::memory_order_seq_cst);
        watcher_.reset();
    }

private:
    std::unique_ptr<platform::fs_watch::Watcher> watcher_;
    std::shared_ptr<std::atomic<bool>> stopped_;
};

// Defined where DiskWatch is complete; the header only declares the class, and this lets other
// files destroy a Subscription.
void DiskWatchFree::operator()(DiskWatch *watch) const noexcept {
    delete watch;
}

void to_json(nlohmann::ordered_json &json, const WatchView &view) {
    json = nlohmann::ordered_json{{"root", view.root}, {"watch", view.watch}};
}

void set_debounce(Debounce debounce) {
    std::lock_guard lock(debounce_mutex);
    debounce_timings = debounce;
}

bool metadata_change(const fs::path &relative) {
    // Only the first component is compared: "objects/ab/cd" is ignored, while a branch at
    // "refs/heads/logs" counts.
    auto first = relative.begin();
    if (first != relative.end() && (*first == "objects" || *first == "logs"))
        return false;
    if (relative.empty() || !relative.has_filename())
        return true;
    // Git writes "index.lock" and then renames it to "index", so the finished change shows under
    // the final name.
    return !support::lossy_utf8(relative.filename().native()).ends_with(".lock");
}

// Builds the watcher, then its thread, and registers the pair last, so a failure on the way leaves
// the window's former watch in place and its new parts are released on return.
Result<std::string> start_git_watch(shell::App &app, std::string_view window, const std::string &root) {
    LX_TRY_VOID(gates());
    auto *workspace = app.try_state<project::Workspace>();
    if (!workspace)
        return fail("Workspace is unavailable");
    // Held until the answer: the project cannot change while its watch is set up.
    auto guard = LX_TRY(workspace->lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    // Keeps the root as the caller sent it, while the paths below come from `selected`.
    WatchView view{root, support::uuid_v4()};

    auto metadata = metadata_folders(selected);
    auto paths = watched_paths(selected, metadata);
    auto channel = std::make_shared<Channel>();
    // Only the event filter keeps the sender. The thread gets the bare channel, since holding a
    // sender would keep open the channel whose close it waits for.
    auto sender = std::make_shared<Sender>(channel);
    auto watcher = LX_TRY(
        platform::fs_watch::Watcher::create(EventFilter{std::move(sender), selected, std::move(metadata)}));
    // Changes seen from here on wait in the channel's slot until the thread starts, so none is
    // lost in between.
    for (const auto &path : paths)
        LX_TRY_VOID(watcher->add_recursive(path));

    // Shared, because the detached thread may outlive the DiskWatch that sets it.
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    // Owned before the thread exists, so that the early returns below end the watch too.
    std::unique_ptr<DiskWatch, DiskWatchFree> disk(new DiskWatch(std::move(watcher), stopped));
    try {
        // The label is copied because `window` only views the caller's text.
        std::thread thread(
            [&app, label = std::string(window), view, channel, stopped, debounce = current_debounce()] {
                // The system allows 15 characters in a thread name.
                ::pthread_setname_np(::pthread_self(), "lanternix-git-w");
                watch_loop(app, label, view, channel, stopped, debounce);
            });
        thread.detach();
    } catch (const std::system_error &error) {
        return fail(error.code().message());
    }

    auto *watches = watches_of(app);
    auto subscriptions = watches ? watches->subscriptions.lock() : std::nullopt;
    if (!subscriptions)
        return fail("git_watch_unavailable"); // dropping `disk` ends the new watch
    // A watch the window had before ends here.
    (**subscriptions)[std::string(window)] = Subscription{view, std::move(disk)};
    return view.watch;
}

Status stop_git_watch(shell::App &app, std::string_view window, std::string_view watch) {
    LX_TRY_VOID(gates());
    auto *watches = watches_of(app);
    auto subscriptions = watches ? watches->subscriptions.lock() : std::nullopt;
    if (!subscriptions)
        return fail("git_watch_unavailable");
    auto it = (*subscriptions)->find(window);
    // The identifier must match: if a window started watch A and then B, a late stop for A finds B
    // and leaves it running. That, like a window without a watch, is a success.
    if (it != (*subscriptions)->end() && it->second.view.watch == watch)
        (*subscriptions)->erase(it);
    return {};
}

void close_window(shell::App &app, std::string_view window) {
    auto *watches = watches_of(app);
    if (!watches)
        return;
    // No identifier is compared here: whichever watch the window has is ended.
    if (auto subscriptions = watches->subscriptions.lock()) {
        auto it = (*subscriptions)->find(window);
        if (it != (*subscriptions)->end())
            (*subscriptions)->erase(it);
    }
}

void stop_all(shell::App &app) {
    auto *watches = watches_of(app);
    if (!watches)
        return;
    if (auto subscriptions = watches->subscriptions.lock())
        (*subscriptions)->clear();
}

} // namespace git_watch
