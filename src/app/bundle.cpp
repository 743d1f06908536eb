/*
 * Recognises an installed application from its executable's path or from its folder, in two forms:
 * a bundle, judged by folder names, and an application folder, judged by its marker file.
 * installed tries the marker first and the bundle layout second, and the form it records then
 * decides where executable_in looks. Nothing is cached, so an answer that depends on the marker
 * holds for the moment it was read.
 */
#include "app/bundle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace app_bundle {

namespace {

bool is_regular(const fs::path &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_folder(const fs::path &path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

bool is_application_folder(const fs::path &folder) {
    const fs::path marker = folder / MARKER;
    // Opened without following a link: a marker elsewhere does not make this folder installed.
    const int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info {};
    std::string head(MARKER_HEADER.size(), '\0');
    // The type is checked on the open descriptor, so it describes the very file that is read next.
    // O_NONBLOCK above keeps the open of a FIFO from waiting for a writer before this check can
    // refuse it.
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    std::size_t got = 0;
    // read may return fewer bytes than asked for. End of file or an error leaves got short, and
    // the last test then fails.
    while (ok && got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += std::size_t(n);
    }
    ::close(fd);
    return ok && got == head.size() && head == MARKER_HEADER;
}

std::optional<fs::path> application_folder(const fs::path &executable) {
    const fs::path bin = executable.parent_path();
    if (bin.empty() || bin == executable || bin.filename() != "bin")
        return std::nullopt;
    const fs::path folder = bin.parent_path();
    if (folder.empty() || folder == bin || !is_application_folder(folder))
        return std::nullopt;
    return folder;
}

bool in_bundle_layout(const fs::path &executable) {
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path folder = contents.parent_path();
    // The parent of a bare name is empty and the parent of "/" is "/" itself. "/MacOS/x" stops
    // here, because contents and folder are both "/".
    auto missing = [](const fs::path &child, const fs::path &parent) {
        return parent.empty() || parent == child;
    };
    if (missing(executable, macos) || missing(macos, contents) || missing(contents, folder))
        return false;
    // A folder named just ".app" does not pass: a leading dot starts no extension in
    // std::filesystem.
    return macos.filename() == "MacOS" && contents.filename() == "Contents" &&
           folder.filename().extension() == ".app";
}

std::optional<Installed> installed(const fs::path &executable) {
    if (auto folder = application_folder(executable))
        return Installed{*folder, Form::folder};
    if (in_bundle_layout(executable))
        return Installed{executable.parent_path().parent_path().parent_path(), Form::bundle};
    return std::nullopt;
}

// Form::bundle is the fallback here, not a finding: the folder is not tested for the bundle
// layout.
Installed installed_at(const fs::path &folder) {
    return {folder, is_application_folder(folder) ? Form::folder : Form::bundle};
}

fs::path executable_in(const Installed &installed, const fs::path &name) {
    if (installed.form == Form::folder)
        return installed.folder / "bin" / name;
    return installed.folder / "Contents" / "MacOS" / name;
}

bool holds_application(const fs::path &folder, Form form) {
    if (form == Form::folder)
        return is_application_folder(folder) && is_regular(folder / "bin" / "lanternix");
    return is_regular(folder / "Contents" / "Info.plist") && is_folder(folder / "Contents" / "MacOS");
}

} // namespace app_bundle

bool running_from_app_bundle(const fs::path &executable) {
    return app_bundle::installed(executable).has_value();
}

bool running_from_app_bundle() {
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error || executable.empty())
        return false;
    return running_from_app_bundle(executable);
}
