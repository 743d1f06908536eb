/*
 * Reads the clipboard in two callbacks: the first picks a type from what the owner offers, the
 * second receives its bytes. One heap-allocated Pending carries the request through both, and its
 * done is called once, with data or with nullopt.
 */
#include "platform/gtk/clipboard.h"

#include <gtk/gtk.h>

#include <memory>

namespace shell {

namespace {

struct Pending {
    std::vector<std::string> types;
    platform::clipboard::Clipboard::Done done;
    std::string mime;
};

void on_contents(GtkClipboard *, GtkSelectionData *selection, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
    const guchar *bytes = selection ? gtk_selection_data_get_data(selection) : nullptr;
    const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
    // The owner went away or refused the type after offering it: nothing to paste.
    if (!bytes || length < 0) {
        pending->done(std::nullopt);
        return;
    }
    pending->done(platform::clipboard::Data{std::move(pending->mime),
                                            std::string(reinterpret_cast<const char *>(bytes), length)});
}

void on_targets(GtkClipboard *clipboard, GdkAtom *atoms, gint count, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending *>(data));
    // The caller's order decides, not the owner's: for wanted A, B and offered B, A the answer is
    // A. When nothing is offered the inner loop does not run and the request ends in nullopt.
    for (const auto &type : pending->types) {
        const GdkAtom wanted = gdk_atom_intern(type.c_str(), FALSE);
        for (gint i = 0; i < count; ++i)
            if (atoms[i] == wanted) {
                pending->mime = type;
                // Ownership passes to on_contents, which takes it back into a unique_ptr.
                gtk_clipboard_request_contents(clipboard, wanted, on_contents, pending.release());
                return;
            }
    }
    pending->done(std::nullopt);
}

} // namespace

void GtkSystemClipboard::request(std::vector<std::string> types, Done done) {
    auto *board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_targets(board, on_targets, new Pending{std::move(types), std::move(done), {}});
}

} // namespace shell
