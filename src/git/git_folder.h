#pragma once
// git's own folders as every file we write there ourselves reaches them: the configuration, the
// import journal, the locks. Each folder is opened once; what is read, created, renamed or removed
// in it goes through that descriptor, so ".git" swapped for a link after the repository was opened
// cannot carry the work outside the project, nor split one piece of work between two folders (a
// lock made in one and removed from the other). Private to the git module.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/fd_io.h"
#include "support/result.h"

struct git_repository;

namespace project {
class OpenedRoot;
}

namespace git {

class GitFolder {
public:
    // The repository's git folder (libgit2's repository path: ".git" of an ordinary repository, a
    // linked worktree's private folder), or its common folder (the shared references, objects and
    // configuration). Where it lies within `root` it is opened beneath the held root, one step at a
    // time and never through a link ("Symbolic links are outside the project file scope", "Project
    // folder is unavailable"); a folder elsewhere (a linked worktree's, a submodule's) is opened as
    // the folder at that path.
    static Result<GitFolder> open(git_repository &repository, const std::filesystem::path &root);
    static Result<GitFolder> open_common(git_repository &repository, const std::filesystem::path &root);
    // The same beneath the project folder a request opened already, which is not opened again: a
    // step of the request that reaches the git folder this way works in the folder it checked, never
    // in one that took the project's path since.
    static Result<GitFolder> open(git_repository &repository, const project::OpenedRoot &root);
    static Result<GitFolder> open_common(git_repository &repository, const project::OpenedRoot &root);
    // A descriptor of its own on the same folder.
    Result<GitFolder> duplicate() const;
    // The folder at `relative` ("refs/heads") below this one, never through a link; a missing folder
    // is "File does not exist".
    Result<GitFolder> below(std::string_view relative) const;

    int fd() const { return folder_.get(); }
    // For messages and test hooks only; never opened by name.
    const std::filesystem::path &shown() const { return shown_; }
    // A path naming the opened folder itself, for a library that takes only paths: the kernel
    // resolves it to this folder whatever stands at the shown path now. Valid while this lives.
    std::filesystem::path handle_path() const;

    // The regular file `name`, at most `limit` bytes; none when nothing is there. A link or anything
    // but a regular file: SYMBOLIC_LINK or "File does not exist"; a longer file: "File exceeds the
    // size limit".
    Result<std::optional<std::string>> read(std::string_view name, std::uint64_t limit) const;
    // As project::atomic_write, the temporary file and the rename inside this folder.
    Status write(std::string_view name, std::string_view bytes, bool replace) const;
    // Removes the file `name`; the system's text on failure (a missing file included).
    Status remove(std::string_view name) const;

private:
    GitFolder(support::Descriptor folder, std::filesystem::path shown)
        : folder_(std::move(folder)), shown_(std::move(shown)) {}
    static Result<GitFolder> open_path(const std::filesystem::path &folder,
                                       const std::filesystem::path &root);
    static Result<GitFolder> open_beneath(const std::filesystem::path &folder,
                                          const project::OpenedRoot &root);
    // The folder at `folder`, `root` being the project folder opened as `opened`.
    static Result<GitFolder> walk(const std::filesystem::path &folder, const std::filesystem::path &root,
                                  support::Descriptor opened);
    support::Descriptor folder_;
    std::filesystem::path shown_;
};

// git's lock convention in a folder: "<name>.lock" created exclusively, removed through the same
// folder when the lock is let go, on every way out. The lock made by someone else is never removed.
class GitLock {
public:
    // EEXIST's text ("File exists") while another holds it; the system's text otherwise.
    static Result<GitLock> take(const GitFolder &folder, std::string_view name);
    GitLock(GitLock &&other) noexcept
        : folder_(std::move(other.folder_)), file_(std::move(other.file_)),
          name_(std::exchange(other.name_, {})) {}
    GitLock &operator=(GitLock &&) = delete;
    ~GitLock() { release(); }
    // Removes the lock file, once.
    void release();
    // The lock file, open for writing, as it was made.
    int file() const { return file_.get(); }
    // As git commits a lock: `bytes` written into the lock file, which then takes the name it locks,
    // in its folder. The system's text where either fails (the lock then still held).
    Status commit(std::string_view bytes);

private:
    GitLock(support::Descriptor folder, support::Descriptor file, std::string name)
        : folder_(std::move(folder)), file_(std::move(file)), name_(std::move(name)) {}
    support::Descriptor folder_; // its own copy, so the lock is let go in its folder whatever else ends
    support::Descriptor file_;
    std::string name_; // "<name>.lock"; empty once released or committed
};

} // namespace git
