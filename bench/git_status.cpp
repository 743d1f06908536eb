// Status of the repository named by LX_BENCH_GIT_REPO (bench/git_status.sh generates it and sets
// the variable): our status view against `git status --porcelain=v1` on the same repository.
//
// The whole-process comparison times bench/tools/git_status.cpp instead. git_status_vs_git
// alternates the two inside one process, so that load from other programs weighs on both alike; it
// counts our status view per call, as a running application pays it, against git's whole command.
// git_status_touched_vs_git touches every tracked file before each round and times the second call
// of each side: git refreshes the index on its first call, we keep what we hashed clean in memory.
// git_status_copied_vs_git times ten calls of each side on a fresh `cp -a` copy of the repository
// named by LX_BENCH_GIT_COPIED_REPO, whose index's stat data then matches no file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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

// Runs a command, its output dropped; whether it succeeded.
bool run(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (auto &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return rc == 0 && ::waitpid(pid, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool git_cli_status(benchmark::State &state, const char *repo) {
    if (!run({"git", "-C", repo, "status", "--porcelain=v1"})) {
        state.SkipWithError("git status failed");
        return false;
    }
    return true;
}

// Our status view and git's command alternately, each timed on its own; `prepare` runs untimed
// before each round.
void side_by_side(benchmark::State &state, const char *repo, const std::function<bool()> &prepare) {
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        state.PauseTiming();
        bool ok = prepare();
        state.ResumeTiming();
        if (!ok)
            return;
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

void git_status_vs_git(benchmark::State &state) {
    if (const char *repo = bench_repo(state))
        side_by_side(state, repo, [] { return true; });
}
BENCHMARK(git_status_vs_git)->Iterations(20)->Unit(benchmark::kMillisecond);

// Every tracked file of the repository (from `git ls-files -z`, read once).
std::vector<std::string> tracked_files(const char *repo) {
    std::string command = std::string("git -C '") + repo + "' ls-files -z";
    std::vector<std::string> files;
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        std::string name;
        for (int c; (c = std::fgetc(pipe)) != EOF;) {
            if (c == 0) {
                files.push_back(std::string(repo) + "/" + name);
                name.clear();
            } else {
                name.push_back(static_cast<char>(c));
            }
        }
        ::pclose(pipe);
    }
    return files;
}

void git_status_touched_vs_git(benchmark::State &state) {
    const char *repo = bench_repo(state);
    if (!repo)
        return;
    auto files = tracked_files(repo);
    auto touch_all = [&] {
        for (const auto &file : files)
            ::utimensat(AT_FDCWD, file.c_str(), nullptr, 0);
    };
    side_by_side(state, repo, [&] {
        touch_all();
        return our_status(state, repo) && git_cli_status(state, repo);
    });
}
BENCHMARK(git_status_touched_vs_git)->Iterations(10)->Unit(benchmark::kMillisecond);

// Ten calls of each side, each on a copy of its own made with `cp -a` (which keeps the files' times
// but not their inodes or change times): git refreshes the index on its first call; ours must not
// hash every file again on each.
void git_status_copied_vs_git(benchmark::State &state) {
    const char *source = std::getenv("LX_BENCH_GIT_COPIED_REPO");
    if (!source) {
        state.SkipWithError("LX_BENCH_GIT_COPIED_REPO is not set (bench/git_status.sh sets it)");
        return;
    }
    using Clock = std::chrono::steady_clock;
    constexpr int CALLS = 10;
    std::string ours_copy = std::string(source) + "-ours", git_copy = std::string(source) + "-git";
    Clock::duration ours{}, theirs{};
    for (auto _ : state) {
        state.PauseTiming();
        bool copied = true;
        for (const auto &copy : {ours_copy, git_copy})
            copied = copied && run({"rm", "-rf", copy}) && run({"cp", "-a", source, copy});
        state.ResumeTiming();
        if (!copied) {
            state.SkipWithError("cp -a failed");
            return;
        }
        auto start = Clock::now();
        for (int call = 0; call < CALLS; ++call)
            if (!our_status(state, ours_copy.c_str()))
                return;
        auto middle = Clock::now();
        for (int call = 0; call < CALLS; ++call)
            if (!git_cli_status(state, git_copy.c_str()))
                return;
        ours += middle - start;
        theirs += Clock::now() - middle;
    }
    run({"rm", "-rf", ours_copy});
    run({"rm", "-rf", git_copy});
    auto ms = [&](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
    };
    state.counters["ours_ms"] = ms(ours);
    state.counters["git_ms"] = ms(theirs);
    state.counters["ratio"] = ms(ours) / ms(theirs);
}
BENCHMARK(git_status_copied_vs_git)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
