// The menu bar as built at launch, its labels in both languages, and the variants feature keys make.
#include "menus_fixture.h"

using build_info::testing::ScopedDisable;

namespace {

// One line per menu: brackets hold the shortcut, braces a submenu, "-" is a separator and "(off)"
// marks a disabled item. At launch "Open Recent" is empty and disabled as a whole.
const std::string ENGLISH =
    "Lanternix: About Lanternix, Check for Updates…, Settings [CmdOrCtrl+,], -, Services, -, Hide, Hide "
    "Others, "
    "-, Quit Lanternix [CmdOrCtrl+Q]\n"
    "File: New File [CmdOrCtrl+N], New Window [CmdOrCtrl+Shift+N], Open [CmdOrCtrl+O], Open Recent{} (off), "
    "Close Tab [CmdOrCtrl+W], Close Window [CmdOrCtrl+Shift+W], Close Project\n"
    "Edit: Undo, Redo, -, Cut, Copy, Paste [CmdOrCtrl+V], Select All, Format Document [Ctrl+Shift+I], "
    "Transform{Inline CSS, Remove unused CSS, Resolve static CSS variables, Minify HTML, Add URL "
    "parameters…}\n"
    "View: Enter Full Screen, Toggle Sidebar [CmdOrCtrl+Shift+S]\n"
    "Tools: Ask AI [CmdOrCtrl+Shift+Enter], Toggle Terminal [Ctrl+Backquote], Keyboard Shortcuts, "
    "Command Palette [CmdOrCtrl+Shift+P], Insert Snippet [CmdOrCtrl+Shift+I], Start Screenshots "
    "[CmdOrCtrl+Alt+S], "
    "-, Install Command Line Tool…\n"
    "Window: Minimize, Zoom\n"
    "Help: Report a bug\n";

// The standard items and the Window menu keep their English text; Paste is translated. Besides the
// language, two things differ from the launch bar: the recent files submenu is enabled and holds a
// disabled clear item, and the full screen item says toggle instead of enter.
const std::string SPANISH =
    "Lanternix: Acerca de Lanternix, Buscar actualizaciones…, Configuración [CmdOrCtrl+,], -, Services, -, "
    "Hide, "
    "Hide Others, -, Salir de Lanternix [CmdOrCtrl+Q]\n"
    "Archivo: Nuevo archivo [CmdOrCtrl+N], Nueva ventana [CmdOrCtrl+Shift+N], Abrir [CmdOrCtrl+O], "
    "Abrir recientes{Borrar historial (off)}, Cerrar pestaña [CmdOrCtrl+W], Cerrar ventana "
    "[CmdOrCtrl+Shift+W], "
    "Cerrar proyecto\n"
    "Editar: Undo, Redo, -, Cut, Copy, Pegar [CmdOrCtrl+V], Select All, Formatear documento [Ctrl+Shift+I], "
    "Transformar{Insertar CSS en línea, Eliminar CSS sin usar, Resolver variables CSS estáticas, Minificar "
    "HTML, "
    "Añadir parámetros de URL…}\n"
    "Vista: Alternar pantalla completa, Mostrar u ocultar la barra lateral [CmdOrCtrl+Shift+S]\n"
    "Herramientas: Preguntar a la IA [CmdOrCtrl+Shift+Enter], Mostrar u ocultar terminal [Ctrl+Backquote], "
    "Atajos de teclado, Paleta de comandos [CmdOrCtrl+Shift+P], Insertar fragmento [CmdOrCtrl+Shift+I], "
    "Iniciar capturas [CmdOrCtrl+Alt+S], -, Instalar herramienta de línea de comandos…\n"
    "Window: Minimize, Zoom\n"
    "Ayuda: Informar de un error\n";

} // namespace

TEST_F(MenusTest, TheBarIsTheSevenMenusInEnglishAndInSpanish) {
    // As when running from the application bundle, where updates are available.
    updater::testing::set_executable("/Applications/Lanternix.app/Contents/MacOS/lanternix");
    // Launch comes after the executable path is set because the bar is built during it; outside
    // the bundle the update item would be absent, as the feature test below shows.
    launch();
    EXPECT_EQ(render(app.menu()), ENGLISH);

    // Changing the locale rebuilds the whole bar, and the About side takes on the same language.
    ASSERT_TRUE(call("main", "set_project_menu_locale", {{"locale", "es"}}));
    EXPECT_EQ(render(app.menu()), SPANISH);
    EXPECT_EQ(about::locale(), "es");

    // Only the exact codes are accepted: neither upper case nor a region suffix is folded to a
    // known language.
    for (auto bad : {"EN", "es-ES", "", "fr"})
        EXPECT_EQ(call("main", "set_project_menu_locale", {{"locale", bad}}).error(), "Unsupported locale")
            << bad;
    // A refused locale leaves the bar in the language it had.
    EXPECT_EQ(render(app.menu()), SPANISH);

    ASSERT_TRUE(call("main", "set_project_menu_locale", {{"locale", "en"}}));
    // Going back to English does not bring back the launch text, so the expected string is derived
    // from it by three edits.
    auto english = ENGLISH;
    // 17 is the length of "Enter Full Screen".
    english.replace(english.find("Enter Full Screen"), 17, "Toggle Full Screen");
    english.replace(english.find("Open Recent{}"), 13, "Open Recent{Clear History (off)}");
    // Must follow the edit above, since it searches for the text that edit inserted: "{Clear
    // History (off)} (off)", 27 characters. It removes the outer "(off)", as the submenu itself is
    // now enabled while its only entry is not.
    english.replace(english.find("{Clear History (off)} (off)"), 27, "{Clear History (off)}");
    EXPECT_EQ(render(app.menu()), english);
}

// Does not launch: each bar comes straight from project_menu::build, so it reflects the keys
// switched off at that moment.
TEST_F(MenusTest, FeatureKeysShapeTheBar) {
    // Each row switches off some features and compares a single menu. The close tab key appears
    // twice because it changes two menus: File loses Close Tab and ends with the standard Close
    // Window, and Window gains a separator and that same item. Without session restore the
    // application's own Quit item gives way to the plain standard one.
    struct Case {
        std::vector<std::string_view> off;
        std::string_view menu;
        std::string expected;
    } cases[] = {
        // Without the updater Settings sits at index 1.
        {{},
         "Lanternix",
         "About Lanternix, Settings [CmdOrCtrl+,], -, Services, -, Hide, Hide Others, -, "
         "Quit Lanternix [CmdOrCtrl+Q]"},
        {{"workspace.session.restore"},
         "Lanternix",
         "About Lanternix, Settings [CmdOrCtrl+,], -, Services, -, Hide, Hide Others, -, Quit"},
        // The standard Close Window items stay, behind the own File items.
        {{"workspace.closeTabs.shortcut"},
         "File",
         "New File [CmdOrCtrl+N], New Window [CmdOrCtrl+Shift+N], Open [CmdOrCtrl+O], Open Recent{} (off), "
         "Close Window [CmdOrCtrl+Shift+W], Close Project, Close Window"},
        {{"workspace.closeTabs.shortcut"}, "Window", "Minimize, Zoom, -, Close Window"},
        {{"workspace.fullScreen"}, "View", "Toggle Sidebar [CmdOrCtrl+Shift+S]"},
        {{"integrations.chat.floatingInput", "workspace.terminal.enabled", "workspace.keyBindings",
          "editor.commandPalette", "editor.snippets.menuShortcut", "integrations.cloud.screenshotShortcut"},
         "Tools",
         "Install Command Line Tool…"},
        {{"email.sourceTools.transforms.minify", "email.sourceTools.transforms.inlineCss",
          "email.sourceTools.transforms.urlParameters"},
         "Edit",
         "Undo, Redo, -, Cut, Copy, Paste [CmdOrCtrl+V], Select All, Format Document [Ctrl+Shift+I], "
         "Transform{Remove unused CSS, Resolve static CSS variables}"},
        {{"workspace.editing"},
         "Edit",
         "Undo, Redo, -, Cut, Copy, Paste [CmdOrCtrl+V], Select All, Format Document [Ctrl+Shift+I]"},
    };
    for (const auto &c : cases) {
        // Holds the switches for one pass of the loop. They end with it, so the next row starts
        // with its own features alone switched off.
        std::vector<std::unique_ptr<ScopedDisable>> off;
        for (auto key : c.off)
            off.push_back(std::make_unique<ScopedDisable>(key));
        // Built after the switches are in place, since the feature keys are consulted while
        // building.
        auto bar = project_menu::build(app);
        ASSERT_TRUE(bar);
        // Tells a menu that is missing from the bar apart from one that is there but empty.
        std::string found = "(none)";
        std::string titles;
        for (const auto &menu : bar->items) {
            // Each title is followed by a space, hence the one at the end of the expected string.
            titles += menu.text + " ";
            if (menu.text == c.menu)
                found = render_items(menu.items);
        }
        EXPECT_EQ(found, c.expected) << c.menu << " with " << c.off.front();
        // With full screen off View has a single item left, yet the menu keeps its place among the
        // seven.
        if (c.menu == "View")
            EXPECT_EQ(titles, "Lanternix File Edit View Tools Window Help ");
    }
    // The six keys of the Tools row above leave only the command line item; the seventh removes
    // that too. An emptied Tools menu is left out, which takes the bar from seven menus to six.
    ScopedDisable no_tools[] = {ScopedDisable("integrations.chat.floatingInput"),
                                ScopedDisable("workspace.terminal.enabled"),
                                ScopedDisable("workspace.keyBindings"),
                                ScopedDisable("editor.commandPalette"),
                                ScopedDisable("editor.snippets.menuShortcut"),
                                ScopedDisable("integrations.cloud.screenshotShortcut"),
                                ScopedDisable("workspace.commandLine.install")};
    auto bar = project_menu::build(app);
    EXPECT_EQ(bar->items.size(), 6u); // no Tools menu at all
}
