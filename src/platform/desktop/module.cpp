// The GIO side of platform::desktop, built as the module "lanternix-desktop.so": the file manager's
// D-Bus interface. It uses nothing of the core but header-only types.
#include <gio/gio.h>

#include "platform/desktop_module.h"

namespace platform::desktop {

namespace {

namespace fs = std::filesystem;

std::string take_message(GError *error) {
    std::string text = error && error->message ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    return text;
}

// org.freedesktop.FileManager1.ShowItems: the file manager opens the folder with the item selected.
Status show_items(const fs::path &item) {
    GError *error = nullptr;
    gchar *uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri)
        return fail(take_message(error));
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_free(uri);
        return fail(take_message(error));
    }
    const gchar *uris[] = {uri, nullptr};
    GVariant *reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
        /*timeout_msec=*/3000, nullptr, &error);
    g_free(uri);
    g_object_unref(bus);
    if (!reply)
        return fail(take_message(error));
    g_variant_unref(reply);
    return {};
}

constexpr Gio GIO{show_items};

} // namespace

} // namespace platform::desktop

extern "C" __attribute__((visibility("default"))) const platform::desktop::Gio *lanternix_desktop_gio() {
    return &platform::desktop::GIO;
}
