// Cost of one feature-key lookup: every gated command, menu build and check asks it, on the
// main thread as well.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "context/build_info.h"

namespace {

void lookup(benchmark::State& state, std::string_view key) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(key);
        benchmark::DoNotOptimize(build_info::enabled(key));
    }
}

// A mix as callers ask: short, long, on, off, near misses.
void lookup_mix(benchmark::State& state) {
    constexpr std::array<std::string_view, 8> keys = {
        "git.diff", "workspace.projectWindows", "integrations.chat.enabled", "integrations.cloud.signup",
        "email.checks.images.ocr.enabled", "workspace.enabled.", "Workspace.enabled",
        "integrations.providers.beehiiv.library.templates.resolveConflicts"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(build_info::enabled(keys[i++ & 7]));
    }
}

} // namespace

BENCHMARK_CAPTURE(lookup, on_short, std::string_view("git.diff"));
BENCHMARK_CAPTURE(lookup, on_typical, std::string_view("workspace.projectWindows"));
BENCHMARK_CAPTURE(lookup, on_longest, std::string_view("integrations.providers.beehiiv.library.templates.resolveConflicts"));
BENCHMARK_CAPTURE(lookup, off_composed, std::string_view("integrations.chat.mock.enabled"));
BENCHMARK_CAPTURE(lookup, off_empty, std::string_view(""));
BENCHMARK(lookup_mix);
