// The .eml reader on a message whose Subject and Date hold a megabyte each: plain words, or "=?"
// that never close (every one once searched the rest of the value), "=?a?q?x" repeated with and
// without blanks. The header list (`email_headers`) and the import (`eml::decode`, as a drop reads
// a file) should take a few times the plain message's time at most; bench/eml_headers.sh checks
// the ratios.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "editor/eml.h"

namespace {

std::string message_of(std::string_view unit) {
    std::string value;
    while (value.size() < 1'000'000)
        value += unit;
    return "Subject: " + value + "\nDate: " + value + "\nContent-Type: text/plain\n\nbody\n";
}

void headers(benchmark::State &state, std::string_view unit) {
    const std::string message = message_of(unit);
    for (auto _ : state) {
        auto read = eml::email_headers(message);
        if (!read)
            state.SkipWithError(read.error().c_str());
        benchmark::DoNotOptimize(read);
    }
}

void decode(benchmark::State &state, std::string_view unit) {
    const std::string message = message_of(unit);
    for (auto _ : state) {
        auto import = eml::decode(message, "n", false);
        if (!import.text)
            state.SkipWithError("no body");
        benchmark::DoNotOptimize(import);
    }
}

} // namespace

BENCHMARK_CAPTURE(headers, eml_plain, std::string_view("abcdefg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headers, eml_unclosed, std::string_view("=?a?q?x"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headers, eml_plain_words, std::string_view("abcdef "))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(headers, eml_unclosed_words, std::string_view("=?a?q?x "))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_plain, std::string_view("abcdefg"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_unclosed, std::string_view("=?a?q?x"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_plain_words, std::string_view("abcdef "))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_unclosed_words, std::string_view("=?a?q?x "))->Unit(benchmark::kMillisecond);
