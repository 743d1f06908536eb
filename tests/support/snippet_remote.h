#pragma once
// A snippet library's remote for tests: a bare repository made with libgit2 whose branch "main"
// holds the given top-level files, and a loopback HTTPS server serving it through git's own
// smart-HTTP backend, so clones are tested without leaving the machine.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_project.h"

namespace testing_support {

// One tree entry: a path (folders made as needed) and its content; mode 0 is a regular file,
// otherwise a libgit2 file mode (a symbolic link's content is its target).
struct RemoteFile {
    std::string path;
    std::string content;
    unsigned mode = 0;
};

// A bare repository at `folder` with one commit on "main" (HEAD) holding `files`; with no files
// the repository stays empty (an unborn HEAD).
void make_bare_remote(const std::filesystem::path &folder, const std::vector<RemoteFile> &files);

// "file://" + the folder: how the library's clone reaches a local remote.
std::string file_url(const std::filesystem::path &folder);

// The libgit2 clone of `url` into `folder` (a library made beforehand); throws on failure.
void clone_into(const std::string &url, const std::filesystem::path &folder);

// A snippet file as this module writes it for a plain name.
std::string snippet_file(std::string_view name, std::string_view text);

// Runs `git <args>` (a shell command line) in `folder` with the configuration of an empty home;
// answers standard output.
std::string git_in(const std::filesystem::path &folder, const std::string &args);

// libgit2 reads its global, XDG and system configuration from `home` only (none there: no author
// identity), never from the user's.
void git_config_from(const std::filesystem::path &home);

// The test certificate authority's PEM, written to a file libgit2 can be pointed at.
std::filesystem::path write_test_authority(const std::filesystem::path &folder);

// Serves the bare repositories under `projects` over HTTPS on 127.0.0.1 with `git http-backend`.
class GitHttpServer {
public:
    explicit GitHttpServer(std::filesystem::path projects);
    ~GitHttpServer();
    // "https://127.0.0.1:<port>/<name>"
    std::string url(const std::string &name) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace testing_support
