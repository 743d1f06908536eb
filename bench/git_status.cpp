// Status of the repository named by LX_BENCH_GIT_REPO (bench/git_status.sh generates it and sets
// the variable): our status view against `git status --porcelain=v1` on the same repository.
//
// git_status_once runs one status view per process, for hyperfine's whole-process comparison.
// git_status_vs_git alternates the two inside one process, so that load from other programs
// weighs on both alike; it counts our status view per call, as a running application pays it,
// against git's whole command.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "git/git.h"

extern char **environ;

namespace {

const char *bench_repo(benchmark::State &state) {
    const char *repo = std::getenv("LX_BENCH_GIT_REPO");
    if (!repo)
        state.SkipWithError("LX_BENCH_GIT_REPO is not set (bench/git_status.sh sets it)");
    return repo;
}

bool our_status(benchmark::State &state, const char *repo) {
    auto view = git::status(repo);
    if (!view || !*view) {
        state.SkipWithError(view ? "no repository" : view.error().c_str());
        return false;
    }
    benchmark::DoNotOptimize((*view)->files.data());
    return true;
}

bool git_cli_status(benchmark::State &state, const char *repo) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string repo_text = repo;
    const char *argv[] = {"git", "-C", repo_text.c_str(), "status", "--porcelain=v1", nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "git", &actions, nullptr, const_cast<char *const *>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        state.SkipWithError("git status failed");
        return false;
    }
    return true;
}

void git_status_once(benchmark::State &state) {
    const char *repo = bench_repo(state);
    if (!repo)
        return;
    for (auto _ : state)
        if (!our_status(state, repo))
            return;
}
BENCHMARK(git_status_once)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same process without the status view: starting the executable and libgit2 (which reads the
// system's CA bundle for its TLS), paid once by the running application.
void git_startup_once(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(git::init_tls());
}
BENCHMARK(git_startup_once)->Iterations(1)->Unit(benchmark::kMillisecond);

void git_status_vs_git(benchmark::State &state) {
    const char *repo = bench_repo(state);
    if (!repo)
        return;
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        auto start = Clock::now();
        if (!our_status(state, repo))
            return;
        auto middle = Clock::now();
        if (!git_cli_status(state, repo))
            return;
        ours += middle - start;
        theirs += Clock::now() - middle;
    }
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["ours_ms"] = ms(ours);
    state.counters["git_ms"] = ms(theirs);
    state.counters["ratio"] = ms(ours) / ms(theirs);
}
BENCHMARK(git_status_vs_git)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
