#pragma once
// Updates: the process-wide state, the gates other subsystems ask (may a window open, close, the
// process exit?), the staged package and the window preparation.
//
// Locks: the candidate lock (a binary semaphore, so the installation on quit can release on another
// thread what the main thread took) serialises check, download, install and installation on quit,
// and is held across network transfers and the window preparation. The preparation lock is a plain
// mutex, only ever held for a few operations and only tried from the main thread; a holder of the
// candidate lock may take it, never the other way round. The flags are read without either lock.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "maintenance/update_plugin.h"
#include "platform/runtime.h"
#include "support/result.h"

namespace shell {
class App;
struct WindowConfig;
} // namespace shell

namespace updater {

// The five answers of the update commands, sent as bare strings.
enum class UpdateError { unavailable, busy, changed, workspace, failed };
std::string_view code(UpdateError error);

// Prints "Desktop update: <error>" on standard error and answers "failed".
UpdateError failed(std::string_view error);

// A verified package in "lanternix-update-XXXXXX" in the temporary folder; deleted when dropped.
class StagedPackage {
public:
    // Verifies `bytes` against the release and writes them, synced. None on failure (printed).
    static std::optional<StagedPackage> create(std::string_view bytes, const plugin::Release &release);
    // The bytes read back and verified again; none on failure (printed).
    std::optional<std::string> read(const plugin::Release &release) const;
    const std::filesystem::path &path() const { return path_; }

    StagedPackage(StagedPackage &&other) noexcept;
    StagedPackage &operator=(StagedPackage &&other) noexcept;
    StagedPackage(const StagedPackage &) = delete;
    StagedPackage &operator=(const StagedPackage &) = delete;
    ~StagedPackage();

private:
    StagedPackage(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    void drop();
    std::filesystem::path path_;
    int fd_ = -1;
};

// The release the last check found, and its package once downloaded.
struct Candidate {
    plugin::Release update;
    std::optional<StagedPackage> staged;
};

// The candidate behind its lock.
struct CandidateSlot {
    std::binary_semaphore lock{1};
    std::optional<Candidate> value;
};

// Owns the candidate lock; releases it when dropped, on whichever thread that happens.
class CandidateGuard {
public:
    static std::optional<CandidateGuard> try_take(std::shared_ptr<CandidateSlot> slot);
    static CandidateGuard take(std::shared_ptr<CandidateSlot> slot);
    CandidateGuard(CandidateGuard &&other) noexcept = default;
    CandidateGuard &operator=(CandidateGuard &&other) noexcept;
    CandidateGuard(const CandidateGuard &) = delete;
    CandidateGuard &operator=(const CandidateGuard &) = delete;
    ~CandidateGuard();

    std::optional<Candidate> &value() const { return slot_->value; }

private:
    explicit CandidateGuard(std::shared_ptr<CandidateSlot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<CandidateSlot> slot_;
};

// Wakes every window that answered ready once the preparation is over: it fires when dropped.
class Released {
public:
    struct Signal {
        std::mutex mutex;
        std::condition_variable fired_cv;
        bool fired = false;
        void wait();
    };
    Released() : signal_(std::make_shared<Signal>()) {}
    Released(Released &&) noexcept = default;
    Released &operator=(Released &&other) noexcept;
    ~Released();
    std::shared_ptr<Signal> subscribe() const { return signal_; }

private:
    void fire();
    std::shared_ptr<Signal> signal_;
};

// One window preparation.
struct Preparation {
    std::string id;
    std::map<std::string, runtime::Sender<bool>> windows; // asked and not answered yet
    Released released;
};

struct Updates {
    std::shared_ptr<CandidateSlot> candidate = std::make_shared<CandidateSlot>();
    // The preparation lock: also held while an editor window is being built, so that a
    // preparation never starts half-way through one and two windows are never built at once.
    std::mutex preparation_lock;
    std::optional<Preparation> preparation; // under preparation_lock
    std::atomic<bool> automatic_checked{false};
    std::atomic<bool> installing{false};
    std::atomic<bool> installing_on_quit{false};
    // Set once a package is installed and the relaunch scheduled, just before asking to exit with
    // status 0: the run-event handler lets that one exit through while the windows stay held.
    std::atomic<bool> restarting{false};
    // The process's start-up arguments without the program path, given back to the relaunch.
    std::vector<std::string> arguments;
};

// Ends a preparation when dropped while armed: the preparation is taken out, its unanswered
// windows count as not ready and every held window is released.
class PreparingWindows {
public:
    explicit PreparingWindows(Updates &updates) : updates_(&updates) {}
    PreparingWindows(PreparingWindows &&other) noexcept : updates_(std::exchange(other.updates_, nullptr)) {}
    PreparingWindows &operator=(PreparingWindows &&) = delete;
    PreparingWindows(const PreparingWindows &) = delete;
    ~PreparingWindows();
    // Keeps the preparation (and the held windows) after the guard is gone.
    void disarm() { updates_ = nullptr; }
    // Waits for every answer in order until `deadline`: all true, or "workspace".
    static Result<void> wait(std::vector<runtime::Receiver<bool>> &answers,
                             std::chrono::steady_clock::time_point deadline);

private:
    Updates *updates_;
};

// Whether this build and run can update themselves at all.
bool available();
// True while an update is being prepared or installed; never blocks.
bool preparing(shell::App &app);

// The gate every editor window is opened through: builds the window from `config` unless another
// opening holds the lock ("Another editor window is opening") or an update or a quit is under way
// ("Lanternix is preparing to restart").
Status open_window(shell::App &app, const shell::WindowConfig &config, std::string_view label);
// The same gate around another builder (child windows are built their own way).
Status open_window_with(shell::App &app, const std::function<Status()> &build);

// Asks every webview window to prepare and waits for all of them: the armed guard, or
// "workspace".
std::expected<PreparingWindows, UpdateError> prepare_windows(shell::App &app);

// Downloads and stages the candidate's package unless one is staged, reporting progress.
using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;
std::expected<void, UpdateError> download(Candidate &candidate, const Progress &progress);

// The running executable's path.
Result<std::filesystem::path> executable();

// Ends a completed quit: the process ends with status 0, after installing a staged package when
// installation on quit is on.
void exit_after_update(shell::App &app);

} // namespace updater
