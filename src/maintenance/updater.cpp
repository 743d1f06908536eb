/*
 * Carries an update through the running application: it downloads and stages the package, gets the
 * windows ready and installs on quit. The shared state is the application's Updates, which holds
 * the candidate behind its own lock, the current preparation under preparation_lock, and two
 * atomic flags that mark a running installation. download leaves a verified package in the
 * candidate as a StagedPackage. exit_after_update takes the candidate lock and passes it to
 * install_on_quit on the blocking pool, which calls prepare_windows if windows are open, reads the
 * package back, swaps the bundle and asks for the exit. While a preparation or an installation
 * lasts, open_window_with refuses new windows.
 */
#include "maintenance/updater.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "app/bundle.h"
#include "context/build_info.h"
#include "maintenance/update_installer.h"
#include "maintenance/updater_testing.h"
#include "menus/project_menu.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/fd_io.h"
#include "support/random.h"
#include "windows/editor_window.h"

namespace updater {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Test seams

namespace testing {
namespace {
// Guards all the seams below. The getters return copies, so no caller keeps a reference into them
// once the lock is gone.
std::mutex seams_mutex;
Limits seam_limits;
std::optional<fs::path> seam_executable;
std::optional<pid_t> seam_pid;
std::optional<fs::path> seam_opener;
std::optional<std::uint64_t> seam_package_limit;
} // namespace

Limits limits() {
    std::lock_guard lock(seams_mutex);
    return seam_limits;
}
void set_limits(Limits value) {
    std::lock_guard lock(seams_mutex);
    seam_limits = value;
}
std::optional<fs::path> executable() {
    std::lock_guard lock(seams_mutex);
    return seam_executable;
}
void set_executable(std::optional<fs::path> path) {
    std::lock_guard lock(seams_mutex);
    seam_executable = std::move(path);
}
std::optional<pid_t> relaunch_waits_for() {
    std::lock_guard lock(seams_mutex);
    return seam_pid;
}
std::optional<fs::path> opener() {
    std::lock_guard lock(seams_mutex);
    return seam_opener;
}
void set_relaunch(std::optional<pid_t> pid, std::optional<fs::path> program) {
    std::lock_guard lock(seams_mutex);
    seam_pid = pid;
    seam_opener = std::move(program);
}
// An absolute path, so PATH has no say in which tar is meant.
fs::path tar_program() { return "/usr/bin/tar"; }
// Read by ordinary downloads too, not just by tests: without a set limit it answers MAX_PACKAGE,
// 1073741824 bytes.
std::uint64_t package_limit() {
    std::lock_guard lock(seams_mutex);
    return seam_package_limit.value_or(plugin::MAX_PACKAGE);
}
void set_package_limit(std::optional<std::uint64_t> limit) {
    std::lock_guard lock(seams_mutex);
    seam_package_limit = limit;
}
void reset() {
    std::lock_guard lock(seams_mutex);
    seam_package_limit.reset();
    seam_limits = {};
    seam_executable.reset();
    seam_pid.reset();
    seam_opener.reset();
}
} // namespace testing

// ---------------------------------------------------------------------------------------------
// Errors

std::string_view code(UpdateError error) {
    switch (error) {
    case UpdateError::unavailable:
        return "unavailable";
    case UpdateError::busy:
        return "busy";
    case UpdateError::changed:
        return "changed";
    case UpdateError::workspace:
        return "workspace";
    // Leaves the switch for the return below, which also answers for a value outside the
    // enumeration. With no default label, a compiler can warn about an enumerator added later and
    // not handled here.
    case UpdateError::failed:
        break;
    }
    return "failed";
}

// The detail goes to standard error only; the caller gets just the code, and can log and return in
// one expression. The length is passed to the format because a string_view need not end in a null
// character.
UpdateError failed(std::string_view error) {
    std::fprintf(stderr, "Desktop update: %.*s\n", int(error.size()), error.data());
    return UpdateError::failed;
}

// ---------------------------------------------------------------------------------------------
// The staged package

std::optional<StagedPackage> StagedPackage::create(std::string_view bytes, const plugin::Release &release) {
    // Checked before anything is written, so bytes that do not match the signature never reach the
    // temporary folder.
    if (auto verified = plugin::verify(bytes, release); !verified) {
        std::fprintf(stderr, "Desktop update: %s\n", verified.error().c_str());
        return std::nullopt;
    }
    std::error_code error;
    auto folder = fs::temp_directory_path(error);
    if (error) {
        failed(error.message());
        return std::nullopt;
    }
    // The prefix and the six letters are what remove_leftovers searches for; change them there as
    // well. The descriptor kept open for the life of the object is what marks the file as in use
    // to that search.
    std::string name = (folder / "lanternix-update-XXXXXX").string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        failed(std::strerror(errno));
        return std::nullopt;
    }
    // From here `staged` owns both the name and the descriptor, so every later return cleans up
    // through its destructor.
    StagedPackage staged(name, fd);
    auto written = support::write_all(fd, bytes);
    // Brings write-back errors to light now instead of at the installation. It is skipped after a
    // failed write, so the first error is the one reported.
    if (written && ::fsync(fd) != 0)
        written = fail(std::strerror(errno));
    if (!written) {
        failed(written.error());
        return std::nullopt; // the partly written file goes with `staged`
    }
    return staged;
}

std::optional<std::string> StagedPackage::read(const plugin::Release &release) const {
    // Read back by its path as a regular file only, without waiting on it: a FIFO or a device put in
    // its place fails the read at once instead of holding the installation (and a quit) for ever.
    auto bytes = project::bounded_read(path_, plugin::MAX_PACKAGE);
    if (!bytes) {
        failed(bytes.error());
        return std::nullopt;
    }
    // The file may have changed since it was staged, so it is verified again. The check runs on
    // the string that is returned, so a change to the file after the read cannot reach the
    // installer.
    if (auto verified = plugin::verify(*bytes, release); !verified) {
        std::fprintf(stderr, "Desktop update: %s\n", verified.error().c_str());
        return std::nullopt;
    }
    // `*bytes` is not itself a local variable, so without the move this would copy a package of up
    // to 1 GiB.
    return std::move(*bytes);
}

StagedPackage::StagedPackage(StagedPackage &&other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
    // A moved-from string has no guaranteed content. If the name stayed, the destructor of `other`
    // would unlink the file that this object now owns.
    other.path_.clear();
}

StagedPackage &StagedPackage::operator=(StagedPackage &&other) noexcept {
    if (this != &other) {
        // Removes the file held so far before taking the new one. Without the self-assignment
        // test, this would delete the very file to be kept.
        drop();
        path_ = std::move(other.path_);
        other.path_.clear();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

StagedPackage::~StagedPackage() { drop(); }

// A descriptor of -1 and an empty path mean that nothing is owned. Both are set here, so a second
// call does nothing.
void StagedPackage::drop() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!path_.empty())
        ::unlink(path_.c_str());
    path_.clear();
}

// ---------------------------------------------------------------------------------------------
// The candidate lock

std::optional<CandidateGuard> CandidateGuard::try_take(std::shared_ptr<CandidateSlot> slot) {
    // Never waits: empty when the lock is taken. The guard shares ownership of the slot, so the
    // lock it must release lives at least as long as the guard.
    if (!slot->lock.try_acquire())
        return std::nullopt;
    return CandidateGuard(std::move(slot));
}

// Blocks until the lock is free, so a thread that already holds a guard on this slot must not call
// it. The guard may be released on another thread, as happens with the installation on quit.
CandidateGuard CandidateGuard::take(std::shared_ptr<CandidateSlot> slot) {
    slot->lock.acquire();
    return CandidateGuard(std::move(slot));
}

CandidateGuard &CandidateGuard::operator=(CandidateGuard &&other) noexcept {
    if (this != &other) {
        // Gives back the lock held so far before taking over the other. The moved-from pointer is
        // null, so `other` releases nothing later.
        if (slot_)
            slot_->lock.release();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

CandidateGuard::~CandidateGuard() {
    if (slot_)
        slot_->lock.release();
}

// ---------------------------------------------------------------------------------------------
// The preparation

void Released::Signal::wait() {
    std::unique_lock lock(mutex);
    // The condition covers both a signal fired before the wait began and a wake-up without a
    // cause.
    fired_cv.wait(lock, [&] { return fired; });
}

Released &Released::operator=(Released &&other) noexcept {
    if (this != &other) {
        // Whoever waits on the old signal must be woken before it is replaced, or would wait for
        // ever.
        fire();
        signal_ = std::move(other.signal_);
    }
    return *this;
}

Released::~Released() { fire(); }

void Released::fire() {
    if (!signal_)
        return;
    // Moving the pointer out makes the signal fire once only. The local copy also keeps the mutex
    // alive until the lock is released, even if a woken waiter drops its own share at once.
    auto signal = std::move(signal_);
    std::lock_guard lock(signal->mutex);
    signal->fired = true;
    signal->fired_cv.notify_all();
}

PreparingWindows::~PreparingWindows() {
    if (!updates_)
        return;
    std::optional<Preparation> ended;
    {
        std::lock_guard lock(updates_->preparation_lock);
        ended = std::move(updates_->preparation);
        // Moving out of an optional leaves it holding a value, so without this reset `preparing`
        // would go on answering true and new windows would stay refused.
        updates_->preparation.reset();
    }
    // Dropped outside the lock: unanswered windows now count as not ready, held ones resume.
}

// All answers share one deadline: with 5 s in all and a first answer after 3 s, the second has 2 s
// left. Past the deadline the wait is zero, so an answer already there still counts. The first
// refusal, lost sender or time-out ends the wait.
Result<void> PreparingWindows::wait(std::vector<runtime::Receiver<bool>> &answers,
                                    std::chrono::steady_clock::time_point deadline) {
    for (auto &answer : answers) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto ready = answer.wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!ready || !*ready)
            return fail("workspace");
    }
    return {};
}

namespace {

bool updates_enabled() { return build_info::enabled("workspace.updates.enabled"); }

// The about panel is left out, so it is neither asked to prepare nor counted as an open window.
std::vector<std::string> webview_windows(shell::App &app) {
    std::vector<std::string> labels;
    for (auto &label : app.window_labels())
        if (label != shell::ABOUT_PANEL_LABEL)
            labels.push_back(std::move(label));
    return labels;
}

} // namespace

Result<fs::path> executable() {
    if (auto path = testing::executable())
        return *path;
    std::error_code error;
    // The link names the file this process runs from, whatever the command line or the working
    // directory says.
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return fail(error.message());
    return path;
}

bool available() {
    if (!updates_enabled())
        return false;
    auto path = executable();
    return path && running_from_app_bundle(*path);
}

bool preparing(shell::App &app) {
    if (!updates_enabled())
        return false;
    auto *updates = app.try_state<Updates>();
    if (!updates)
        return false;
    if (updates->installing.load(std::memory_order_acquire) ||
        updates->installing_on_quit.load(std::memory_order_acquire))
        return true;
    // Does not wait: while another thread holds the lock, for instance to build a window, the
    // answer is false.
    std::unique_lock lock(updates->preparation_lock, std::try_to_lock);
    return lock.owns_lock() && updates->preparation.has_value();
}

Status open_window(shell::App &app, const shell::WindowConfig &config, std::string_view /*label*/) {
    return open_window_with(app, [&] { return build_editor_window(app, config); });
}

Status open_window_with(shell::App &app, const std::function<Status()> &build) {
    if (!updates_enabled())
        return build();
    auto *updates = app.try_state<Updates>();
    if (!updates)
        return project_menu::quitting(app) ? Status(fail("Lanternix is preparing to restart")) : build();
    // Held until `build` returns, so prepare_windows cannot list the windows while one is half
    // made. In that case it gives up with `workspace`, and a second opening is refused here.
    std::unique_lock lock(updates->preparation_lock, std::try_to_lock);
    if (!lock.owns_lock())
        return fail("Another editor window is opening");
    if (updates->preparation || updates->installing.load(std::memory_order_acquire) ||
        updates->installing_on_quit.load(std::memory_order_acquire) || project_menu::quitting(app))
        return fail("Lanternix is preparing to restart");
    return build();
}

// Succeeds only when every window has answered yes before the deadline and the same windows are
// still open. With no window at all it fails, so callers must test for that first.
std::expected<PreparingWindows, UpdateError> prepare_windows(shell::App &app) {
    auto &updates = app.state<Updates>();
    const std::string id = support::uuid_v4();
    std::vector<std::string> labels;
    std::vector<runtime::Receiver<bool>> answers;
    std::optional<Preparation> replaced;
    {
        std::unique_lock lock(updates.preparation_lock, std::try_to_lock);
        if (!lock.owns_lock())
            return std::unexpected(UpdateError::workspace);
        labels = webview_windows(app);
        if (labels.empty())
            return std::unexpected(UpdateError::workspace);
        Preparation preparation{id, {}, Released()};
        for (const auto &label : labels) {
            auto [sender, receiver] = runtime::oneshot<bool>();
            preparation.windows.emplace(label, std::move(sender));
            answers.push_back(std::move(receiver));
        }
        // Moved out under the lock but destroyed after it, because its destruction fires a signal
        // and drops senders that others may be waiting on.
        replaced = std::move(updates.preparation);
        updates.preparation = std::move(preparation);
    }
    replaced.reset(); // an earlier preparation's windows are released
    // Made before the first event is sent, so each failure below ends the preparation and releases
    // the windows.
    PreparingWindows guard(updates);
    for (const auto &label : labels)
        if (!app.emit_to(label, "lanternix:prepare-for-update", id))
            return std::unexpected(UpdateError::workspace);
    auto deadline = std::chrono::steady_clock::now() + testing::limits().preparation;
    if (!PreparingWindows::wait(answers, deadline))
        return std::unexpected(UpdateError::workspace);
    // A window may have gone while the answers came in. The count alone is not enough: with A and
    // B asked and A and C open, it is still two, and only the search for B fails.
    auto now = webview_windows(app);
    if (now.size() != labels.size())
        return std::unexpected(UpdateError::workspace);
    for (const auto &label : labels)
        if (!app.has_window(label))
            return std::unexpected(UpdateError::workspace);
    return guard;
}

std::expected<void, UpdateError> download(Candidate &candidate, const Progress &progress) {
    if (candidate.staged)
        return {};
    constexpr std::uint64_t STEP = 1u << 18;
    std::uint64_t downloaded = 0;
    std::uint64_t reported = 0;
    auto bytes = plugin::download(candidate.update, [&](std::size_t length, std::optional<std::uint64_t> total) {
        downloaded += length;
        // Reports the first piece, then every 256 KiB, then the end when the total is known. With
        // pieces of 16384 bytes the first report is at 16384 and the second at 278528.
        if (reported == 0 || downloaded - reported >= STEP || (total && downloaded == *total)) {
            if (progress)
                progress(downloaded, total);
            reported = downloaded;
        }
    });
    if (!bytes)
        return std::unexpected(failed(bytes.error()));
    auto staged = StagedPackage::create(*bytes, candidate.update);
    if (!staged)
        return std::unexpected(UpdateError::failed);
    // Set only once the package is whole and verified, so after a failure the candidate has no
    // package and a later call downloads again.
    candidate.staged = std::move(staged);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Installation on quit

namespace {

// Runs on the blocking pool and owns the candidate lock until it returns. The caller has checked,
// under that same lock, that there is a candidate with a staged package, so both are used here
// without a test.
void install_on_quit(shell::App &app, CandidateGuard candidate) {
    auto &updates = app.state<Updates>();
    std::optional<PreparingWindows> preparation;
    if (!webview_windows(app).empty()) {
        auto prepared = prepare_windows(app);
        if (!prepared) {
            // The windows are not ready, so the quit is called off. The flag must be cleared, or
            // no window could open and no later quit could install.
            updates.installing_on_quit.store(false, std::memory_order_release);
            project_menu::cancel_quit(app);
            (void)app.emit_all("lanternix:update-error", "workspace");
            return; // the candidate lock goes with `candidate`
        }
        preparation.emplace(std::move(*prepared));
    }
    auto &held = candidate.value();
    // A failure in any of these steps is only logged: the application still exits, with the old
    // version in place.
    if (auto bytes = held->staged->read(held->update)) {
        if (auto path = executable(); !path) {
            failed(path.error());
        } else if (auto bundle = plugin::bundle_folder(*path); !bundle) {
            std::fprintf(stderr, "Desktop update: %s\n", bundle.error().c_str());
        } else if (auto installed = installer::quietly_replace(*bundle, *bytes); !installed) {
            failed(installed.error());
        }
    }
    // Drops the candidate, and with it the staged file, before the exit is asked for, so the
    // clean-up does not depend on destructors running during shutdown.
    held.reset();
    preparation.reset();
    updates.installing_on_quit.store(false, std::memory_order_release);
    app.request_exit(0);
}

} // namespace

void exit_after_update(shell::App &app) {
    auto *updates = app.try_state<Updates>();
    if (!available() || !build_info::enabled("workspace.updates.installOnQuit") || !updates) {
        app.request_exit(0);
        return;
    }
    auto candidate = CandidateGuard::try_take(updates->candidate);
    if (!candidate) {
        app.request_exit(0);
        return;
    }
    const auto &held = candidate->value();
    // The order matters: `held` must have a value before its staged package can be looked at.
    if (!held || !project_menu::quit_ready(app) || !held->staged) {
        candidate.reset();
        app.request_exit(0);
        return;
    }
    // Sets the flag and learns its old value in one step, so two callers cannot both start an
    // installation. It is set before the task is queued, so new windows are refused from this
    // moment.
    if (updates->installing_on_quit.exchange(true))
        return; // the running installation ends the process
    // The guard can only be moved; behind a shared pointer the lambda that carries it can be
    // copied. `app` is captured by reference and must outlive the task.
    auto guard = std::make_shared<CandidateGuard>(std::move(*candidate));
    runtime::spawn_blocking([&app, guard]() mutable { install_on_quit(app, std::move(*guard)); });
}

} // namespace updater
