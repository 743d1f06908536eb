#include "editor/eml.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "context/build_info.h"
#include "support/utf8.h"
#include "windows/editor_window.h"
#include "windows/untitled.h"
#include "windows/window_labels.h"

namespace eml {

void restore(shell::App &app) {
    if (!build_info::enabled("workspace.emlImport.dock") ||
        !build_info::enabled("workspace.session.untitledRecovery"))
        return;
    auto folder = untitled::directory(app);
    if (!folder)
        return;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::directory_iterator entries(*folder, error);
    if (error)
        return;
    constexpr std::string_view PREFIX = "untitled-";
    constexpr std::string_view SUFFIX = ".json";
    int opened = 0;
    for (auto it = entries; it != fs::directory_iterator() && opened < RESTORE_LIMIT; it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().native();
        if (!support::is_utf8(name) || !name.starts_with(PREFIX) || !name.ends_with(SUFFIX) ||
            name.size() < PREFIX.size() + SUFFIX.size())
            continue;
        auto label = name.substr(PREFIX.size(), name.size() - PREFIX.size() - SUFFIX.size());
        if (!window_labels::has_kind(label, window_labels::EML_WINDOW))
            continue;
        ++opened;
        (void)create_editor_window(app, label);
    }
}

} // namespace eml
