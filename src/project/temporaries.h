#pragma once
// The temporary files our whole-file writes fill before they take the target's name. A write killed
// part way leaves one behind; each is named so that it cannot be taken for a user's file, and its
// name is held in this process while a write uses it, so that the sweeps at start and at a
// project's opening remove exactly the ones no write holds. One copy of the application runs per
// user, so what this process does not hold, nothing holds.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/fd_io.h"
#include "support/result.h"

namespace project {

// Hidden, and unlike any name a user or another program gives a file.
inline constexpr std::string_view TEMPORARY_PREFIX = ".lanternix-tmp-";

// A new, empty temporary file in the opened folder, its name held while this lives. It removes
// nothing: the write that made it renames it into place or removes it.
class LiveTemporary {
public:
    // The system's text where the file cannot be made. `mode` is that of a new file (the process's
    // umask applies): one that takes the place of a working file is made as git makes those.
    static Result<LiveTemporary> create(int folder, mode_t mode = 0600);
    LiveTemporary(LiveTemporary &&other) noexcept;
    LiveTemporary &operator=(LiveTemporary &&) = delete;
    ~LiveTemporary();

    const std::string &name() const { return name_; }
    support::Descriptor &file() { return file_; }

private:
    LiveTemporary(std::string name, support::Descriptor file) : name_(std::move(name)), file_(std::move(file)) {}
    std::string name_; // empty once moved from
    support::Descriptor file_;
};

// Removes the temporary files of ours that no write of this process holds from the folder open as
// `folder` and the folders below it (at most `depth` levels; 0: the folder alone), never entering a
// link nor a folder named ".git" or "node_modules". The walk is bounded; what cannot be read or
// removed is left as it is.
void remove_stale_temporaries(int folder, int depth);

// At start: the application's data, configuration and cache folders.
void remove_stale_temporaries_of_application();

// At a project's opening: the project folder (reached beneath the opened `root`) and the top of
// its git folder, where the import journal and the repository's settings are written.
void remove_stale_temporaries_of_project(const std::filesystem::path &root);

} // namespace project
