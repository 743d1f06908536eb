// Installing the `lanternix` command for the user: a launcher script in ~/.local/bin and a block in
// the login-shell profile that puts that folder on PATH. Nothing is written before the user agrees,
// no file we did not write is replaced, and links are never followed into other files.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "app/bundle.h"
#include "app/command_line.h"
#include "context/build_info.h"
#include "maintenance/updater.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/fd_io.h"
#include "support/utf8.h"

namespace fs = std::filesystem;

namespace command_line {

namespace {

// Checks the request in the dialog, asks for consent, then writes the launcher before the profile
// and undoes the launcher when the profile step fails. The dialog resolves the home folder, app
// folder and shell and hands them to the installer, which repeats the feature checks and works out
// the profile path again from the same values. Both target files go through one reader that tells
// absent, readable and refused apart, and later steps rely on that difference. The limit here, in
// bytes, applies to both files; one of exactly 1048576 bytes still passes the size check.
constexpr std::uint64_t FILE_LIMIT = 1048576;

// The shell's name from SHELL ("/bin/zsh" when unset).
Result<std::string> shell_name() {
    const char *value = std::getenv("SHELL");
    // A SHELL that is not UTF-8 counts as unset. One that is set but empty, or ends in a slash,
    // has no file name and fails below.
    std::string path = value && support::is_utf8(value) ? value : "/bin/zsh";
    const std::string name = fs::path(path).filename().string();
    if (name.empty())
        return fail("Unknown shell");
    return name;
}

} // namespace

// The header comes first because `install` recognises its own launcher by it. `exec` replaces the
// script's shell, so the caller gets the application's own exit status, and "$@" keeps arguments
// with spaces whole.
std::string launcher_text(std::string_view executable) {
    return std::string(LAUNCHER_HEADER) + "exec " + shell_quote(executable) + " --cli \"$@\"\n";
}

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'. Empty text gives '', still one word.
std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

Result<fs::path> profile(const fs::path &home, std::string_view shell) {
    if (shell == "zsh")
        return home / ".zprofile";
    if (shell == "bash") {
        // A login bash reads only the first of these that it finds: creating an earlier one would
        // silently switch off the user's ~/.profile (and, through it, ~/.bashrc). Anything at a
        // name counts, a link too: it is refused later rather than passed over.
        for (const char *name : {".bash_profile", ".bash_login"}) {
            struct stat info {};
            // Only ENOENT proves the name free. After any other error, such as a denied search,
            // the name is chosen anyway and `regular_or_absent` decides.
            if (::lstat((home / name).c_str(), &info) == 0 || errno != ENOENT)
                return home / name;
        }
        return home / ".profile";
    }
    return fail("The installer supports zsh and bash. Add ~/.local/bin to PATH in your shell configuration / "
                "Añade ~/.local/bin al PATH de tu shell");
}

// An absent file gives an empty optional and an empty file gives an empty string. `install` needs
// the two apart, to pass on whether the file existed and to notice one created meanwhile.
Result<std::optional<std::string>> regular_or_absent(const fs::path &path) {
    const std::string unsafe = "Cannot safely update / No se puede actualizar: " + path.string();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return fail(unsafe);
    }
    // `lstat` describes a link itself, so a link is refused here even when it points to a regular
    // file.
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > FILE_LIMIT)
        return fail(unsafe);
    auto bytes = project::bounded_read(path, FILE_LIMIT);
    if (!bytes)
        return fail(bytes.error());
    return std::optional<std::string>(std::move(*bytes));
}

Status install(const fs::path &home, const fs::path &bundle_folder, std::string_view shell) {
    LX_TRY_VOID(require());
    if (!build_info::enabled("workspace.commandLine.install"))
        return fail("Command-line installation is disabled / Instalación desactivada");
    const fs::path profile_path = LX_TRY(profile(home, shell));
    const auto before = LX_TRY(regular_or_absent(profile_path));
    if (before && !support::is_utf8(*before))
        return fail("Shell profile is not UTF-8");
    const std::string profile_text = before.value_or("");

    // `lstat` follows links in the leading folders and spares only the last name, so each level
    // needs its own look. A missing folder passes and is created below.
    for (const fs::path folder : {home / ".local", home / ".local" / "bin"}) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
            return fail("The launcher directory must not be a symbolic link");
    }
    const fs::path launcher = home / ".local" / "bin" / "lanternix";
    const auto previous = LX_TRY(regular_or_absent(launcher));
    if (previous && !previous->starts_with(LAUNCHER_HEADER))
        return fail("An unrelated lanternix command already exists / Ya existe otro comando lanternix");

    std::error_code error;
    fs::create_directories(launcher.parent_path(), error);
    if (error)
        return fail(error.message());
    const std::string executable = app_bundle::executable_in(app_bundle::installed_at(bundle_folder),
                                                             LX_TRY(current_executable()).filename())
                                       .string();
    if (!support::is_utf8(executable))
        return fail("Invalid app path");
    LX_TRY_VOID(project::atomic_write(launcher, launcher_text(executable), previous.has_value()));
    if (::chmod(launcher.c_str(), 0755) != 0)
        return fail(support::os_error(errno));

    // A repeated install still refreshes the launcher above but adds no second block to the
    // profile.
    if (profile_text.find(PATH_HEADING) != std::string::npos)
        return {};
    const std::string updated = profile_text + std::string(PATH_BLOCK);
    // The lambda gives the early returns inside it a place to land, so every failure reaches the
    // rollback below instead of leaving `install`. The second read catches an edit made since
    // `before` was taken, which writing `updated` would otherwise overwrite.
    Status written = [&]() -> Status {
        const auto again = LX_TRY(regular_or_absent(profile_path));
        if (again != before)
            return fail("The shell profile changed. Try again / La configuración del shell ha cambiado");
        return project::atomic_write(profile_path, updated, before.has_value());
    }();
    // Errors of the rollback itself are dropped: the caller gets the reason the profile failed.
    // Folders created above stay.
    if (!written) {
        // The profile was left as it was: leave the launcher as it was too.
        if (previous)
            (void)project::atomic_write(launcher, *previous, true);
        else
            fs::remove(launcher, error);
        return written;
    }
    return {};
}

void install_dialog(shell::App &app, bool spanish) {
    if (!require() || !build_info::enabled("workspace.commandLine.install") || updater::preparing(app))
        return;
    auto show = [&app](const std::string &text) {
        shell::MessageDialog result;
        result.title = "Lanternix";
        result.message = text;
        (void)app.dialogs().message(result);
    };
    const char *home_env = std::getenv("HOME");
    if (!home_env || !*home_env)
        return show("Could not find the home folder");
    const fs::path home = home_env;
    auto executable = current_executable();
    if (!executable)
        return show(executable.error());
    auto folder = bundle(*executable);
    if (!folder)
        return show(folder.error());
    const std::string folder_text = support::lossy_utf8(folder->string());
    auto part = folder->begin();
    // A path's first two parts decide: /Volumes/Disk/App gives "/" then "Volumes" and matches,
    // while /home/Volumes does not. The end checks come before each dereference, so a path that is
    // only "/" stops in time.
    const bool on_disk_image =
        part != folder->end() && *part == "/" && ++part != folder->end() && *part == "Volumes";
    // Disk images and translocated copies are the bundle's alone; an installed folder has neither.
    const bool bundle_form = app_bundle::installed_at(*folder).form == app_bundle::Form::bundle;
    // The launcher stores the application's full path, which stops working once the image is
    // ejected or the temporary translocated copy is gone.
    if (bundle_form && (on_disk_image || folder_text.find("/AppTranslocation/") != std::string::npos))
        return show("Move Lanternix to Applications before installing its command / Mueve Lanternix a "
                    "Aplicaciones antes de instalar el comando");
    auto shell = shell_name();
    if (!shell)
        return show(shell.error());
    // Worked out before the question so that an unsupported shell is reported first and the user
    // sees which file would change.
    auto profile_path = profile(home, *shell);
    if (!profile_path)
        return show(profile_path.error());

    const std::string launcher = (home / ".local" / "bin" / "lanternix").string();
    const std::string example = build_info::enabled("workspace.commandLine.wait")
                                    ? "EDITOR='lanternix --wait'"
                                    : "lanternix foo.html";
    shell::MessageDialog confirm;
    confirm.buttons = shell::MessageButtons::OkCancel;
    if (spanish) {
        confirm.title = "Instalar herramienta de línea de comandos";
        confirm.message =
            "Instala " + launcher + " y añade ~/.local/bin al PATH en " + profile_path->string() +
            ". Conserva la configuración existente.\n\nDespués abre una terminal nueva.\n" + example;
    } else {
        confirm.title = "Install Command Line Tool";
        confirm.message =
            "Install " + launcher + " and add ~/.local/bin to PATH in " + profile_path->string() +
            ". Your existing configuration is preserved.\n\nOpen a new terminal afterwards.\n" + example;
    }
    // Cancelling ends here, before `install` makes its first change.
    if (!app.dialogs().message(confirm))
        return;
    auto installed = install(home, *folder, *shell);
    if (!installed)
        return show(installed.error());
    show(spanish ? "Instalado. Abre una terminal nueva y ejecuta lanternix foo.html."
                 : "Installed. Open a new terminal and run lanternix foo.html.");
}

} // namespace command_line
