#pragma once
// Geometry and the configuration from which the shell creates a window. Logical points are what
// the configuration speaks; monitors and read-back geometry are in physical pixels (logical
// times the scale factor), as a cascade across monitors of different scales needs them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct LogicalPosition {
    double x = 0;
    double y = 0;
    bool operator==(const LogicalPosition&) const = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};
// An opaque sRGB colour, one byte per channel.
struct Rgb {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    bool operator==(const Rgb&) const = default;
};
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};
// A rectangle in physical pixels (a monitor's work area).
struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    std::string name;
    PhysicalPosition position;
    PhysicalSize size;
    Rect work_area; // the monitor less menu bar and dock
    double scale = 1.0;
    bool operator==(const Monitor&) const = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// Mirrors the window entry of the generated configuration. Options the configuration leaves
// unset are none here.
struct WindowConfig {
    std::string label;
    bool create = false; // whether the shell opens it by itself at start-up
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> min_width;
    std::optional<double> min_height;
    std::optional<double> max_width;
    std::optional<double> max_height;
    std::optional<double> x;
    std::optional<double> y;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool shadow = true;
    bool transparent = false;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    bool hidden_title = false;
    std::optional<LogicalPosition> traffic_light_position;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool accept_first_mouse = false;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    bool incognito = false;
    bool javascript_disabled = false;
    bool use_https_scheme = false;
    bool browser_extensions_enabled = false;
    bool allow_link_preview = true;
    bool general_autofill_enabled = true;
    std::optional<std::string> user_agent;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> parent; // label of the owning window, for child windows
    // Scripts the webview runs in every frame before the page's own scripts.
    std::vector<std::string> initialization_scripts;

    bool operator==(const WindowConfig&) const = default;
};

// "visible", "transparent", "overlay".
const char* to_string(TitleBarStyle style);

} // namespace shell
