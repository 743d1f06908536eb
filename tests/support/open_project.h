#pragma once
// A workspace whose `main` window shows a fresh temporary project, as after open_project.
#include <optional>
#include <string>

#include "project/project.h"
#include "support/temp_project.h"

struct OpenProject {
    TempProject files;
    project::Workspace workspace;
    OpenProject() { workspace.lock("main")->set(files.root()); }
    // The root as the interface sends it back.
    std::optional<std::string> root() const { return files.root().string(); }
};
