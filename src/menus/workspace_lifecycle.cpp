// The state transitions of the quit and close handshake, each under the lifecycle lock.
#include "menus/project_menu.h"

#include "windows/labels.h"

namespace project_menu {

// A window counts as ready even while its menu is not; the deferred event is released just for the
// main window, once its menu is ready too.
std::optional<DeferredEvent> WorkspaceLifecycle::mark_ready(const std::string &label, bool menu_ready) {
    auto lock = state_.lock();
    if (!lock)
        return std::nullopt;
    (*lock)->ready.insert(label);
    if (!menu_ready)
        return std::nullopt;
    (*lock)->menu_ready.insert(label);
    if (label != window_labels::MAIN)
        return std::nullopt;
    // Emptying the slot hands the event out once; further calls get nothing until defer_event
    // fills it again.
    return std::exchange((*lock)->deferred_event, std::nullopt);
}

// There is a single slot, so a second event deferred before the first is taken replaces it.
void WorkspaceLifecycle::defer_event(DeferredEvent event) {
    if (auto lock = state_.lock())
        (*lock)->deferred_event = std::move(event);
}

void WorkspaceLifecycle::forget(const std::string &label) {
    if (auto lock = state_.lock()) {
        (*lock)->ready.erase(label);
        (*lock)->menu_ready.erase(label);
    }
}

bool WorkspaceLifecycle::is_ready(const std::string &label) {
    auto lock = state_.lock();
    return lock && (*lock)->ready.contains(label);
}

std::vector<std::string> WorkspaceLifecycle::ready_labels() {
    auto lock = state_.lock();
    if (!lock)
        return {};
    return {(*lock)->ready.begin(), (*lock)->ready.end()};
}

// Returns nothing while a quit is pending, so a second request cannot reset answers already given.
// An empty set makes the quit ready at once.
std::optional<std::set<std::string>> WorkspaceLifecycle::begin_quit(std::set<std::string> asked) {
    auto lock = state_.lock();
    if (!lock || (*lock)->pending_quit)
        return std::nullopt;
    (*lock)->pending_quit = asked;
    return asked;
}

// True just for the call that settles the last label. With {main, b} pending, b gives false, main
// gives true, and main again gives false because erase finds nothing. The emptied set stays, so
// quitting() and quit_ready() hold until cancel().
bool WorkspaceLifecycle::answer(const std::string &label) {
    auto lock = state_.lock();
    if (!lock || !(*lock)->pending_quit || !(*lock)->pending_quit->erase(label))
        return false;
    return (*lock)->pending_quit->empty();
}

bool WorkspaceLifecycle::cancel() {
    auto lock = state_.lock();
    return lock && std::exchange((*lock)->pending_quit, std::nullopt).has_value();
}

bool WorkspaceLifecycle::quitting() {
    auto lock = state_.lock();
    return lock && (*lock)->pending_quit.has_value();
}

bool WorkspaceLifecycle::quit_ready() {
    auto lock = state_.lock();
    return lock && (*lock)->pending_quit && (*lock)->pending_quit->empty();
}

bool WorkspaceLifecycle::owes_answer(const std::string &label) {
    auto lock = state_.lock();
    return lock && (*lock)->pending_quit && (*lock)->pending_quit->contains(label);
}

bool WorkspaceLifecycle::visit(const std::function<void(WindowLifecycle &)> &visit) {
    auto lock = state_.lock();
    if (!lock)
        return false;
    visit(**lock);
    return true;
}

} // namespace project_menu
