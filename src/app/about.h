#pragma once
// The application's About panel: the application icon, a title in the menus' language and a short
// credits text (the maker's web site as a link and, with a cloud account connected, a line naming
// it). The content is a pure function of the locale and the connection; showing it goes through
// the shell.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace shell {
class App;
}

namespace about {

// The cloud connection as the panel shows it.
struct NotConnected {};
struct ConnectedHidden {}; // connected, identity not to be shown
struct ConnectedAs {
    std::string organisation;
    std::string email;
};
using Connection = std::variant<NotConnected, ConnectedHidden, ConnectedAs>;

// The content of one panel.
struct Details {
    std::string title;
    std::string credits; // possibly empty
    std::optional<std::string> link;

    bool operator==(const Details &) const = default;
};

// The host name of the maker's web site, the panel's first credit line.
inline constexpr std::string_view WEBSITE_HOST = "lanternix.app";

// The panel's locale, "en" when the process starts; the menu-locale command stores "es" or "en".
// Held under its own mutex only while the two letters are read or written.
std::string locale();
void set_locale(std::string_view locale);

Details details(std::string_view locale, const Connection &connection);

// Shows the panel; does nothing off the main thread.
void present(shell::App &app, const Details &details);

// The About action of the application menu: reads the locale and the connection, then presents.
// Runs on the main thread.
void show(shell::App &app);

// The listener of "lanternix:oauth-changed": posts to the main thread a task that hides every
// window titled as the About panel, so that the next panel shows the current account.
void observe_connection(shell::App &app);

// True for the panel's two titles, in either language.
bool is_panel_title(std::string_view title);

} // namespace about
