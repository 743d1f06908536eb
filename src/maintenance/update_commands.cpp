/*
 * Carries an update from check to restart, sharing one candidate and a few flags in `Updates`. The
 * check stores the release it finds as the candidate; download and install then name that version
 * and answer "changed" when the candidate no longer matches. Install downloads, gets the windows
 * ready, swaps the bundle, schedules the relaunch and asks for the exit, in that order. While
 * windows are being prepared, each one answers through desktop_update_prepared, and one that is
 * ready stays blocked there until the preparation is released.
 */
#include "maintenance/update_commands.h"

#include "context/build_info.h"
#include "context/configuration.h"
#include "maintenance/update_installer.h"
#include "maintenance/updater.h"
#include "maintenance/updater_testing.h"
#include "menus/project_menu.h"

namespace updater {
namespace {

using support::Json;

std::unexpected<std::string> answer(UpdateError error) { return fail(std::string(code(error))); }

void send(const std::optional<shell::Channel> &progress, const Json &message) {
    if (progress)
        (void)progress->send(message); // progress is best effort
}

// Clears `installing` when the install command ends, whatever the outcome.
struct Installing {
    std::atomic<bool> &flag;
    ~Installing() { flag.store(false, std::memory_order_release); }
};

// False without a candidate, so a caller may dereference it once this has passed.
bool same_version(const std::optional<Candidate> &candidate, const std::string &version) {
    return candidate && candidate->update.version == version;
}

} // namespace

Result<Json> desktop_update_check(shell::App &app, const std::string &window, bool automatic) {
    if (!available())
        return answer(UpdateError::unavailable);
    auto &updates = app.state<Updates>();
    // The exchange comes last so that a call from another window, or with the feature off, does
    // not use up the one automatic check. Once used it stays used, even if that check then fails.
    if (automatic) {
        // Only the first automatic check of the process, and only from the main window, asks.
        if (!build_info::enabled("workspace.updates.automaticChecks") || window != "main" ||
            updates.automatic_checked.exchange(true))
            return Json(nullptr);
    }
    // The guard is held through the network request, so a check that finds the candidate taken
    // answers "busy".
    auto candidate = CandidateGuard::try_take(updates.candidate);
    if (!candidate)
        return answer(UpdateError::busy);
    const auto limits = testing::limits();
    auto updater = plugin::Updater::build(context::updater_settings(), limits.request);
    if (!updater)
        return answer(failed(updater.error()));
    auto found = updater->check(context::to_string(context::package_info().version), limits.check);
    if (!found)
        return answer(failed(found.error()));
    auto &held = candidate->value();
    if (!*found) {
        held.reset(); // its staged file goes with it
        return Json(nullptr);
    }
    auto &release = **found;
    // The signature counts too: finding 1.4.0 again with the same signature keeps the candidate
    // and what it has staged, while 1.4.0 under another signature replaces it with nothing staged.
    const bool same = held && held->update.version == release.version && held->update.signature == release.signature;
    if (!same)
        held = Candidate{std::move(release), std::nullopt};
    // Read from `held`, since `release` may have been moved from.
    return Json{{"version", held->update.version}};
}

Result<Json> desktop_update_download(shell::App &app, const std::string & /*window*/, const std::string &version) {
    if (!available() || !build_info::enabled("workspace.updates.backgroundDownload"))
        return answer(UpdateError::unavailable);
    auto candidate = CandidateGuard::take(app.state<Updates>().candidate);
    auto &held = candidate.value();
    if (!same_version(held, version))
        return answer(UpdateError::changed);
    if (auto downloaded = download(*held, nullptr); !downloaded)
        return answer(downloaded.error());
    return Json(nullptr);
}

Result<Json> desktop_update_install(shell::App &app, const std::string &window, const std::string &version,
                                    std::optional<shell::Channel> progress) {
    if (!available())
        return answer(UpdateError::unavailable);
    auto &updates = app.state<Updates>();
    if (project_menu::quitting(app) || updates.installing_on_quit.load(std::memory_order_acquire))
        return answer(UpdateError::busy);
    if (updates.installing.exchange(true))
        return answer(UpdateError::busy);
    // Made only after the exchange succeeds: a refused call owning one would clear the flag of the
    // install still running. Declared before the guard, it also outlives it, so the candidate is
    // let go before the flag falls.
    Installing installing{updates.installing};

    auto candidate = CandidateGuard::take(updates.candidate);
    auto &held = candidate.value();
    if (!same_version(held, version))
        return answer(UpdateError::changed);
    auto downloaded = download(*held, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
        send(progress, Json{{"phase", "download"}, {"downloaded", done}, {"total", total ? Json(*total) : Json(nullptr)}});
    });
    if (!downloaded)
        return answer(downloaded.error());
    auto bytes = held->staged->read(held->update);
    if (!bytes)
        return answer(UpdateError::failed);
    // Asked only now because the window can close during the download.
    if (!app.has_window(window))
        return answer(UpdateError::workspace);

    send(progress, Json{{"phase", "prepare"}});
    auto prepared = prepare_windows(app);
    if (!prepared)
        return answer(prepared.error());
    send(progress, Json{{"phase", "install"}});

    const auto arguments = updates.arguments;
    auto path = executable();
    if (!path)
        return answer(failed(path.error()));
    auto bundle = plugin::bundle_folder(*path);
    if (!bundle)
        return answer(failed(bundle.error()));
    // This command already runs on the blocking pool, where the installation belongs.
    auto installed = plugin::install(*bytes, held->update, *bundle);
    if (!installed)
        return answer(failed(installed.error()));
    // The old version stays beside the new one until the relaunched process has started: this
    // process still runs from it and may load a module from it on its way out.
    if (auto scheduled = relaunch::schedule(*bundle, arguments, *installed); !scheduled)
        return answer(failed(scheduled.error()));

    // Dropped only once the swap and the relaunch are both arranged; an earlier failure leaves the
    // candidate in place for another try.
    held.reset();
    prepared->disarm(); // the windows stay held until the process ends
    // Set before the exit is requested, so code running during the exit can already see it.
    updates.restarting.store(true, std::memory_order_release);
    app.request_exit(0);
    return Json(nullptr);
}

Result<Json> desktop_update_prepared(shell::App &app, const std::string &window, const std::string &id, bool ready) {
    if (!available())
        return answer(UpdateError::unavailable);
    auto &updates = app.state<Updates>();
    runtime::Sender<bool> sender;
    std::shared_ptr<Released::Signal> released;
    {
        std::lock_guard lock(updates.preparation_lock);
        auto &preparation = updates.preparation;
        if (!preparation || preparation->id != id)
            return answer(UpdateError::changed);
        auto entry = preparation->windows.find(window);
        if (entry == preparation->windows.end())
            return answer(UpdateError::changed);
        // Taking the sender and erasing the entry lets a window answer once; a second answer finds
        // no entry and gets "changed".
        sender = std::move(entry->second);
        preparation->windows.erase(entry);
        // Subscribed under the lock and before the answer is sent, so a release right after the
        // answer is not missed. Sending and waiting happen outside the lock, or one ready window
        // would keep the others from answering.
        released = preparation->released.subscribe();
    }
    if (!sender.send(ready))
        return answer(UpdateError::changed); // the preparation stopped waiting
    // A window that is not ready returns at once.
    if (ready)
        released->wait();
    return Json(nullptr);
}

} // namespace updater
