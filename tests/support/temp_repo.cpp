/*
 * Drives the real git program on a temporary repository, and opens the same repository through the
 * project's own git code. Each command goes through run_git, which fixes the environment so that
 * the user's settings cannot change a result. The callers differ in how they take failure: git()
 * throws, git_status_code() returns the code, and head() answers an empty string.
 */
#include "support/temp_repo.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <git2.h>

#include <stdexcept>

#include "git/config_files.h"
#include "git/impl.h"

extern char **environ;

namespace fs = std::filesystem;

namespace {

struct Output {
    int code;
    std::string out;
    std::string err;
};

// Takes over `fd` and closes it. The caller must have closed its own copy of the write end first,
// or the read would never reach the end.
std::string drain(int fd) {
    std::string text;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// Runs git without a shell, its configuration confined to `home`.
Output run_git(const fs::path &root, const fs::path &home, const std::vector<std::string> &args) {
    // Replaces the whole environment. The identity comes from variables because the confined home
    // need not configure one, and LC_ALL=C keeps git's messages untranslated.
    std::vector<std::string> env_text = {"HOME=" + home.string(),
                                         "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                         "GIT_CONFIG_NOSYSTEM=1",
                                         "GIT_AUTHOR_NAME=Test Author",
                                         "GIT_AUTHOR_EMAIL=author@example.com",
                                         "GIT_COMMITTER_NAME=Test Author",
                                         "GIT_COMMITTER_EMAIL=author@example.com",
                                         "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "LC_ALL=C"};
    std::vector<std::string> argv_text = {"git", "-C", root.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the pipe's original descriptors in git; the copies made on 1 and 2 stay
    // open.
    if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0)
        throw std::runtime_error("cannot start git");
    // git's output is small in tests; read standard error after standard output.
    Output result{0, drain(out_pipe[0]), drain(err_pipe[0])};
    // Reaped after both pipes are drained: waiting first could hang on a git blocked by a full
    // pipe.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An end by signal has no exit code and counts as 128, so it is a failure to callers too.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return result;
}

} // namespace

TempRepo::TempRepo(bool init) {
    git::ensure_libgit2();
    // The global, XDG and system configuration (libgit2's and our own reader's) come from the
    // fixture's home only.
    git::confine_user_configuration(home());
    // The branch is named so that git's default cannot vary it. Without `init` the folder is left
    // for the test to set up.
    if (init)
        git({"init", "-q", "-b", "main"});
}

std::string TempRepo::git(std::vector<std::string> args) const {
    auto result = run_git(root(), home(), args);
    if (result.code != 0)
        throw std::runtime_error("git failed: " + result.err);
    return result.out;
}

int TempRepo::git_status_code(std::vector<std::string> args) const {
    return run_git(root(), home(), args).code;
}

std::string TempRepo::commit(std::string_view message,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> files) {
    for (const auto &[path, content] : files)
        write(path, content);
    // Stages everything changed in the work tree, deletions included, not only `files`. With
    // nothing changed, --allow-empty still makes a commit.
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
    return head();
}

std::string TempRepo::head() const {
    // With --verify and -q, a HEAD without a commit gives a quiet failure code, which becomes the
    // empty string.
    auto result = run_git(root(), home(), {"rev-parse", "--verify", "-q", "HEAD"});
    if (result.code != 0)
        return "";
    return result.out.substr(0, result.out.find('\n'));
}

git::Repository TempRepo::open() const {
    auto repo = git::repository(root());
    if (!repo)
        throw std::runtime_error("cannot open repository: " + repo.error());
    return std::move(*repo);
}
