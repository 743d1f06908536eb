/*
 * Builds the text of the About panel from the locale, the build switches and the cloud connection,
 * then opens the panel and titles its window. show gathers the stored locale and the connection,
 * details turns them into plain data, and present passes that data to the shell. The two fixed
 * titles also serve to recognise the panel's window afterwards, when present decides whether it
 * may retitle a window and when the connection listener hides a panel that has gone stale.
 */
#include "app/about.h"

#include <mutex>
#include <vector>

#include "context/build_info.h"
#include "cloud/cloud.h"
#include "platform/shell.h"

namespace about {

namespace {

constexpr std::string_view TITLE_EN = "About Lanternix";
constexpr std::string_view TITLE_ES = "Acerca de Lanternix";

// A plain mutex: it cannot be left poisoned, so the panel can always read the locale.
std::mutex locale_mutex;
std::string locale_value = "en";

// Must not be given NotConnected: std::get would then throw std::bad_variant_access. details
// leaves that case out before it calls.
std::string connection_line(bool spanish, const Connection &connection) {
    if (std::holds_alternative<ConnectedHidden>(connection))
        return spanish ? "Conectado a Lanternix" : "Connected to Lanternix";
    const auto &identity = std::get<ConnectedAs>(connection);
    return std::string(spanish ? "Conectado como: " : "Connected as: ") + identity.organisation + " \u00B7 " +
           identity.email;
}

} // namespace

// Returns a copy made under the lock, so a later set_locale cannot change the string in the
// caller's hands.
std::string locale() {
    std::lock_guard lock(locale_mutex);
    return locale_value;
}

void set_locale(std::string_view locale) {
    std::lock_guard lock(locale_mutex);
    locale_value = locale;
}

bool is_panel_title(std::string_view title) {
    return title == TITLE_EN || title == TITLE_ES;
}

Details details(std::string_view locale, const Connection &connection) {
    // With either switch off the title is English whatever the locale, and there is neither text
    // nor link.
    if (!build_info::enabled("workspace.enabled") || !build_info::enabled("workspace.about.enabled"))
        return Details{std::string(TITLE_EN), "", std::nullopt};

    const bool spanish = locale == "es";
    std::vector<std::string> lines;
    std::optional<std::string> link;
    if (build_info::enabled("workspace.about.website")) {
        lines.emplace_back(WEBSITE_HOST);
        link = "https://" + std::string(WEBSITE_HOST);
    }
    if (build_info::enabled("workspace.about.connection") &&
        !std::holds_alternative<NotConnected>(connection))
        lines.push_back(connection_line(spanish, connection));

    std::string credits;
    // The blank line goes between entries, so one entry alone gets no stray breaks and no entries
    // leave the credits empty.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            credits += "\n\n";
        credits += lines[i];
    }
    return Details{std::string(spanish ? TITLE_ES : TITLE_EN), std::move(credits), std::move(link)};
}

void present(shell::App &app, const Details &details) {
    if (!app.is_main_thread())
        return;
    shell::AboutPanel panel;
    panel.credits = details.credits;
    if (!panel.credits.empty())
        panel.link = details.link;
    panel.icon = app.application_icon();

    // Has to be read before the panel opens, or the comparison below could not tell a new key
    // window from the old one.
    const auto before = app.focused_window();
    app.show_about_panel(panel);
    const auto after = app.focused_window();
    if (!after)
        return;
    // A new key window is the panel that just opened. The same key window is either the panel,
    // already open and key, or a window the panel could not take the focus from: only the panel's
    // title is ours to change.
    if (after != before) {
        (void)app.set_title(*after, details.title);
    } else if (auto title = app.title(*after); title && is_panel_title(*title)) {
        (void)app.set_title(*after, details.title);
    }
}

void show(shell::App &app) {
    present(app, details(locale(), cloud::about_connection()));
}

void observe_connection(shell::App &app) {
    // Both lambdas hold app by reference, so it must outlive the listener and any task still
    // waiting to run.
    app.listen("lanternix:oauth-changed", [&app](const support::Json &) {
        app.post([&app] {
            if (!app.is_main_thread())
                return;
            for (const auto &label : app.window_labels())
                if (auto title = app.title(label); title && is_panel_title(*title))
                    (void)app.hide(label);
        });
    });
}

} // namespace about
