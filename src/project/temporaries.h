#pragma once
// The temporary files our whole-file writes fill before they take the target's name. A write killed
// part way leaves one behind; each is named so that it cannot be taken for a user's file, and its
// name is held in this process while a write uses it. The sweeps at start and at a project's
// opening remove only what is surely such a leftover of this user's: a regular file of exactly the
// writers' name form, this user's own, unchanged for a while, that git does not track and that no
// write of this process holds. Another copy of the application (another installation, another user
// of a shared project) may be writing one of its own: a write in progress touches its file far more
// often than the grace, and another user's files are theirs.
#include <sys/types.h>

#include <chrono>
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

// The form of the items a branch switch keeps beside the working files while it runs (each file it
// prepares, each item it moves aside): the prefix, the switch's tag of eight letters or digits, "-"
// and ten more. Only the switch whose record (in the git folder) names the tag uses one; once no
// record names it, it is no one's. Nothing else names a file so.
inline constexpr std::string_view SWITCH_TEMPORARY_PREFIX = ".lanternix-switch-";
bool switch_temporary_name(std::string_view name);
// Its tag.
std::string_view switch_temporary_tag(std::string_view name);

// A temporary file changed (its data or its status) within this long may belong to a write under
// way in another process: it stays.
inline constexpr std::chrono::seconds TEMPORARY_GRACE{60};

// Whether `name` has the form of our temporary files: the prefix and six letters or digits, as
// LiveTemporary makes it, or that followed by ".lock", the lock libgit2 makes beside a copy it edits.
bool temporary_name(std::string_view name);

// Removes the leftover temporary files of ours from the folder open as `folder` and the folders
// below it (at most `depth` levels; 0: the folder alone), never entering a link, a folder named
// ".git" or "node_modules", nor a folder that holds a repository of its own. The walk is bounded;
// what cannot be read or removed is left as it is.
void remove_stale_temporaries(int folder, int depth, std::chrono::seconds grace = TEMPORARY_GRACE);

// At start: the application's data, configuration and cache folders.
void remove_stale_temporaries_of_application(std::chrono::seconds grace = TEMPORARY_GRACE);

// At a project's opening: the project folder (reached beneath the opened `root`), where a file the
// repository that holds the project tracks stays and nothing is removed while git cannot tell, and
// the top of its git folder, where the import journal and the repository's settings are written.
void remove_stale_temporaries_of_project(const std::filesystem::path &root,
                                         std::chrono::seconds grace = TEMPORARY_GRACE);

} // namespace project
