// Menu labels by locale: every own item and the menus holding them in English or Spanish, Open
// Recent rendered again in the new language, and the locale recorded for the About panel and the
// labels of new keychain items.
#include "app/about.h"
#include "cloud/tokens.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "maintenance/updater.h"
#include "menus/project_menu.h"
#include "menus/recent_menus_impl.h"
#include "platform/app_paths.h"
#include "platform/shell.h"

namespace project_menu {

namespace {
using shell::Menu;
using shell::MenuItem;
namespace lx_menus_project_menu_locale {

// One own menu item: the feature that offers it, its id, the title of the menu holding it and its
// label, the last two in both languages.
struct Label {
    std::string_view key;
    std::string_view id;
    std::string_view menu_en, menu_es;
    std::string_view en, es;
};

// The English pass takes the rows in this order. A new row also needs its id in SPANISH_ORDER, or
// the Spanish pass will leave that item untranslated.
constexpr Label LABELS[] = {
    {"workspace.assetPreview.import.clipboard", "paste-image-or-text", "Edit", "Editar", "Paste", "Pegar"},
    {"workspace.newWindow", "new-window", "File", "Archivo", "New Window", "Nueva ventana"},
    {"workspace.newFiles", "new-file", "File", "Archivo", "New File", "Nuevo archivo"},
    {"workspace.fileMenuOpenProject", "open-project", "File", "Archivo", "Open", "Abrir"},
    {"workspace.closeTabs.shortcut", "close-tab", "File", "Archivo", "Close Tab", "Cerrar pestaña"},
    {"workspace.session.closeWindow", "close-window", "File", "Archivo", "Close Window", "Cerrar ventana"},
    {"workspace.session.closeProject", "close-project", "File", "Archivo", "Close Project",
     "Cerrar proyecto"},
    {"workspace.session.restore", "quit-lanternix", "Lanternix", "Lanternix", "Quit Lanternix",
     "Salir de Lanternix"},
    {"workspace.settingsMenu", "open-settings", "Lanternix", "Lanternix", "Settings", "Configuración"},
    {"workspace.updates.enabled", "check-for-updates", "Lanternix", "Lanternix", "Check for Updates…",
     "Buscar actualizaciones…"},
    {"workspace.sidebarToggle", "toggle-sidebar", "View", "Vista", "Toggle Sidebar",
     "Mostrar u ocultar la barra lateral"},
    {"integrations.chat.floatingInput", "liquid-input", "Tools", "Herramientas", "Ask AI",
     "Preguntar a la IA"},
    {"editor.commandPalette", "command-palette", "Tools", "Herramientas", "Command Palette",
     "Paleta de comandos"},
    {"workspace.about.enabled", "about-lanternix", "Lanternix", "Lanternix", "About Lanternix",
     "Acerca de Lanternix"},
    {"workspace.reportBugMenu", "report-bug", "Help", "Ayuda", "Report a bug", "Informar de un error"},
    {"workspace.terminal.enabled", "toggle-terminal", "Tools", "Herramientas", "Toggle Terminal",
     "Mostrar u ocultar terminal"},
    {"workspace.keyBindings", "key-bindings", "Tools", "Herramientas", "Keyboard Shortcuts",
     "Atajos de teclado"},
    {"workspace.commandLine.install", "install-command-line-tool", "Tools", "Herramientas",
     "Install Command Line Tool…", "Instalar herramienta de línea de comandos…"},
    {"editor.snippets.menuShortcut", "insert-snippet", "Tools", "Herramientas", "Insert Snippet",
     "Insertar fragmento"},
    {"integrations.cloud.screenshotShortcut", "start-screenshots", "Tools", "Herramientas",
     "Start Screenshots", "Iniciar capturas"},
    {"editor.formatting.menu", "format-document", "Edit", "Editar", "Format Document", "Formatear documento"},
};

// The Spanish pass takes the rows in an order of its own.
constexpr std::string_view SPANISH_ORDER[] = {"about-lanternix",
                                              "report-bug",
                                              "install-command-line-tool",
                                              "paste-image-or-text",
                                              "new-window",
                                              "key-bindings",
                                              "new-file",
                                              "open-project",
                                              "close-tab",
                                              "close-window",
                                              "close-project",
                                              "quit-lanternix",
                                              "open-settings",
                                              "check-for-updates",
                                              "toggle-sidebar",
                                              "toggle-terminal",
                                              "command-palette",
                                              "liquid-input",
                                              "insert-snippet",
                                              "start-screenshots",
                                              "format-document"};

// An id without a row yields the first row, Paste, instead of an error, so each id in
// SPANISH_ORDER must match a row exactly.
const Label &row_for(std::string_view id) {
    for (const auto &row : LABELS)
        if (row.id == id)
            return row;
    return LABELS[0];
}

bool on(std::string_view key) {
    return build_info::enabled(key);
}

} // namespace lx_menus_project_menu_locale
} // namespace

Status set_project_menu_locale(shell::App &app, const std::string &locale) {
    using lx_menus_project_menu_locale::LABELS, lx_menus_project_menu_locale::Label,
        lx_menus_project_menu_locale::SPANISH_ORDER, lx_menus_project_menu_locale::on,
        lx_menus_project_menu_locale::row_for;
    // Checked before anything is changed, so an unsupported locale leaves the About panel, the
    // record and the menu as they were.
    if (locale != "en" && locale != "es")
        return fail("Unsupported locale");
    const bool es = locale == "es";
    about::set_locale(locale);
    if (cloud::keychain::label(locale))
        cloud::keychain::SPANISH.store(es);

    if (app.menu().items.empty())
        return fail("Project menu is unavailable");
    auto *menus = app.try_state<RecentMenus>();
    {
        // Without managed state the result is empty, just as when the lock cannot be had, so the
        // one test below covers both cases.
        auto lock = menus ? menus->state.lock() : std::nullopt;
        if (!lock)
            return fail("Menu language is unavailable");
        (*lock)->locale = locale;
    }

    if (recent_available()) {
        {
            // The lock on the record lives only in this block, so it is released before the bar is
            // copied and installed again.
            auto loaded = LX_TRY(loaded_recent(app));
            LX_TRY_VOID(render_recent_menu(app, *loaded.lock));
        }
        // Copied after the rendering, so the copy includes the rebuilt entries. `holder` and
        // `submenu` point into this copy and must not be used once it has been moved into
        // set_menu.
        Menu bar = app.menu();
        auto [holder, submenu] = LX_TRY(recent_submenu(bar));
        holder->text = es ? "Archivo" : "File";
        submenu->text = es ? "Abrir recientes" : "Open Recent";
        app.set_menu(std::move(bar));
    }

    // A fresh copy, since the one above was moved away. All the relabelling below works on it, and
    // it is installed once at the end.
    Menu bar = app.menu();
    if (auto offered = source_transform_items(); !offered.empty()) {
        for (auto &menu : bar.items) {
            if (menu.kind != MenuItem::Kind::Submenu)
                continue;
            // The Transform submenu is found by its id, because its title may be in either
            // language by now. The menu around it is Edit, which is renamed on the way.
            for (auto &child : menu.items) {
                if (child.kind != MenuItem::Kind::Submenu || child.id != "source-transforms")
                    continue;
                menu.text = es ? "Editar" : "Edit";
                child.text = es ? "Transformar" : "Transform";
                // Items are matched by the id that build() composed, so for "minify" the item
                // "source-transform:minify" becomes "Minificar HTML" in Spanish and "Minify HTML"
                // in English.
                for (const auto *action : offered)
                    for (auto &item : child.items)
                        if (item.id == "source-transform:" + action->id) {
                            if (item.kind == MenuItem::Kind::Item)
                                item.text = es ? action->es : action->en;
                            break;
                        }
            }
        }
    }

    // With this feature off, build() removed the standard View menu. The menu is matched by title
    // here, and both titles are accepted because an earlier call may have left either one.
    if (on("workspace.fullScreen"))
        for (auto &menu : bar.items) {
            if (menu.kind != MenuItem::Kind::Submenu || (menu.text != "View" && menu.text != "Vista"))
                continue;
            menu.text = es ? "Vista" : "View";
            // Only the first standard item gets the full-screen label. The sidebar entry is an own
            // item, so it is passed over here and labelled by its row below.
            for (auto &child : menu.items)
                if (child.kind == MenuItem::Kind::Standard) {
                    child.text = es ? "Alternar pantalla completa" : "Toggle Full Screen";
                    break;
                }
            break;
        }

    Status outcome;
    // A row whose feature is off counts as success, since its item was not built. An enabled row
    // whose item cannot be found is a failure, which ends the pass.
    auto apply_row = [&](const Label &row) -> Status {
        if (!on(row.key))
            return {};
        // The feature key alone does not decide for this row: build() adds the item only when an
        // updater is available, so its absence must not count as a failure.
        if (row.id == "check-for-updates" && !updater::available())
            return {};
        for (auto &menu : bar.items) {
            if (menu.kind != MenuItem::Kind::Submenu)
                continue;
            // The search goes by id through all menus, so it does not depend on the current
            // language. For "close-tab" in Spanish, the holding menu becomes "Archivo" and the
            // item "Cerrar pestaña".
            for (auto &child : menu.items)
                if (child.kind == MenuItem::Kind::Item && child.id == row.id) {
                    menu.text = std::string(es ? row.menu_es : row.menu_en);
                    child.text = std::string(es ? row.es : row.en);
                    return {};
                }
        }
        return fail("Project menu item is unavailable");
    };
    // Both passes stop at the first failure, so the order decides which labels have already
    // changed by then. A missing "report-bug" stops the Spanish pass at its second row, with only
    // the About row applied before it.
    if (es) {
        for (auto id : SPANISH_ORDER)
            if (outcome = apply_row(row_for(id)); !outcome)
                break;
    } else {
        for (const auto &row : LABELS)
            if (outcome = apply_row(row); !outcome)
                break;
    }
    // Changes made before a failure stay.
    app.set_menu(std::move(bar));
    // The failure of the row that stopped the pass, or success when every row was applied or
    // skipped.
    return outcome;
}

} // namespace project_menu
