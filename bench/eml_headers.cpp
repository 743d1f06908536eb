// The .eml reader on a message whose Subject and Date hold a megabyte each: plain words, "=?" that
// never close (every one once searched the rest of the value), "=?a?q?x" repeated with and without
// blanks, or encoded words that cycle through four character sets (each once opened a converter,
// and the C library reloaded a conversion module for nearly every word). The import is also given
// the words in a part's Content-Description. The header list (`email_headers`) and the import
// (`eml::decode`, as a drop reads a file) should take a few times the plain message's time at
// most, and so should the import of a digest whose part holds the words in its Subject, which the
// parser decodes itself, opening and closing a converter for each word: words there also cycle
// through 281 sets of the C library and through every set it knows. bench/eml_headers.sh checks
// the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "editor/eml.h"

namespace {

constexpr std::size_t MEGABYTE = 1'000'000;

std::string value_of(std::string_view unit, std::size_t size = MEGABYTE) {
    std::string value;
    while (value.size() < size)
        value += unit;
    return value;
}

std::string message_of(std::string_view unit) {
    const std::string value = value_of(unit);
    return "Subject: " + value + "\nDate: " + value + "\nContent-Type: text/plain\n\nbody\n";
}

// The words in the field of a part.
std::string part_message_of(std::string_view unit, std::size_t size) {
    return "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: "
           "text/plain\nContent-Description: " +
           value_of(unit, size) + "\n\nbody\n--b--\n";
}

// The words in the Subject of a digest's part, which the parser reads as an attached message and
// decodes itself: a section the core does not narrow.
std::string digest_message_of(std::string_view unit, std::size_t size) {
    return "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: " + value_of(unit, size) +
           "\n\ninner\n--d\nContent-Type: text/plain\n\nbody\n--d--\n";
}

constexpr std::string_view CYCLING =
    "=?iso-8859-2?q?ab?= =?iso-8859-3?q?ab?= =?iso-8859-4?q?ab?= =?iso-8859-5?q?ab?= ";
// Plain text of the same length.
constexpr std::string_view CYCLING_PLAIN =
    "abcdefghijklmnopqrs abcdefghijklmnopqrs abcdefghijklmnopqrs abcdefghijklmnopqrs ";
static_assert(CYCLING.size() == CYCLING_PLAIN.size());

// Words cycling through 281 spellings of one set ("iso-8859-2-x1"... GMime reads them all as
// ISO-8859-2), and plain text of the same length.
std::string labels_unit(bool plain) {
    std::string unit;
    for (int i = 1; i <= 281; ++i) {
        const std::string word = "=?iso-8859-2-x" + std::to_string(i) + "?q?ab?=";
        unit += (plain ? std::string(word.size(), 'a') : word) + " ";
    }
    return unit;
}
const std::string LABELS = labels_unit(false);
const std::string LABELS_PLAIN = labels_unit(true);

// The names of the sets the C library converts, as `iconv -l` lists them ("437//, 500//, ...").
std::vector<std::string> library_sets() {
    std::vector<std::string> names;
    FILE *list = popen("iconv -l", "r");
    if (!list)
        return names;
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, list)) > 0;)
        text.append(buffer, got);
    pclose(list);
    for (std::size_t at = 0; (at = text.find_first_not_of(", \n", at)) != std::string::npos;) {
        const auto end = std::min(text.find_first_of(", \n", at), text.size());
        std::string name = text.substr(at, end - at);
        while (name.ends_with('/'))
            name.pop_back();
        if (!name.empty())
            names.push_back(std::move(name));
        at = end;
    }
    return names;
}

// Words cycling through `count` sets of the C library, taken evenly over its list (0: every one),
// and plain text of the same length. Empty when the list cannot be had.
std::string sets_unit(std::size_t count, bool plain) {
    static const std::vector<std::string> names = library_sets();
    if (names.empty())
        return {};
    if (count == 0 || count > names.size())
        count = names.size();
    std::string unit;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string word = "=?" + names[i * names.size() / count] + "?q?ab?=";
        unit += (plain ? std::string(word.size(), 'a') : word) + " ";
    }
    return unit;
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

// The words in the Subject alone, at a given size.
void subject(benchmark::State &state, std::string_view unit, std::size_t size) {
    const std::string message = "Subject: " + value_of(unit, size) + "\n\nbody\n";
    for (auto _ : state) {
        auto read = eml::email_headers(message);
        if (!read)
            state.SkipWithError(read.error().c_str());
        benchmark::DoNotOptimize(read);
    }
}

void decode(benchmark::State &state, std::string_view unit, std::size_t part_size = 0) {
    const std::string message = part_size ? part_message_of(unit, part_size) : message_of(unit);
    for (auto _ : state) {
        auto import = eml::decode(message, "n", false);
        if (!import || !import->text)
            state.SkipWithError("no body");
        benchmark::DoNotOptimize(import);
    }
}

// The import of a digest whose part holds the words.
void digest(benchmark::State &state, std::string_view unit, std::size_t size) {
    const std::string message = digest_message_of(unit, size);
    for (auto _ : state) {
        auto import = eml::decode(message, "n", false);
        if (!import || import->text != "body")
            state.SkipWithError("no body");
        benchmark::DoNotOptimize(import);
    }
}

// The import of a digest whose part holds words cycling through sets of the C library, for which
// GMime opens and closes a converter for each word, against the same digest of plain text of the
// same length. Both are read in each iteration, in turns, so that they meet the allocator in the
// same state: what a megabyte header costs the parser depends much on whether its buffers come
// fresh from the system or from memory freed before. The counters are each one's time; a first
// import of each, untimed, meets every set once (the process learns each set's name and byte
// order once for good, while what a message costs, every message pays).
void digest_sets(benchmark::State &state, std::size_t count) {
    const std::string words = digest_message_of(sets_unit(count, false), MEGABYTE);
    const std::string plain = digest_message_of(sets_unit(count, true), MEGABYTE);
    if (words.size() != plain.size() || words.find("=?") == std::string::npos) {
        state.SkipWithError("iconv -l lists no sets");
        return;
    }
    auto read = [&](const std::string &message) {
        const auto started = std::chrono::steady_clock::now();
        auto import = eml::decode(message, "n", false);
        if (!import || import->text != "body")
            state.SkipWithError("no body");
        benchmark::DoNotOptimize(import);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    };
    read(words);
    read(plain);
    double words_ms = 0, plain_ms = 0;
    bool words_first = true;
    for (auto _ : state) {
        if (words_first) {
            words_ms += read(words);
            plain_ms += read(plain);
        } else {
            plain_ms += read(plain);
            words_ms += read(words);
        }
        words_first = !words_first;
    }
    state.counters["words_ms"] = benchmark::Counter(words_ms, benchmark::Counter::kAvgIterations);
    state.counters["plain_ms"] = benchmark::Counter(plain_ms, benchmark::Counter::kAvgIterations);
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
BENCHMARK_CAPTURE(subject, eml_plain_charsets_100k, CYCLING_PLAIN, MEGABYTE / 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subject, eml_charsets_100k, CYCLING, MEGABYTE / 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subject, eml_plain_charsets, CYCLING_PLAIN, MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subject, eml_charsets, CYCLING, MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_plain_charsets_100k, CYCLING_PLAIN, MEGABYTE / 10)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_charsets_100k, CYCLING, MEGABYTE / 10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_plain_charsets, CYCLING_PLAIN, MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode, eml_charsets, CYCLING, MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subject, eml_plain_labels, std::string_view(LABELS_PLAIN), MEGABYTE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(subject, eml_labels, std::string_view(LABELS), MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(digest, eml_plain_charsets, CYCLING_PLAIN, MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(digest, eml_charsets, CYCLING, MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(digest, eml_plain_labels, std::string_view(LABELS_PLAIN), MEGABYTE)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(digest, eml_labels, std::string_view(LABELS), MEGABYTE)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(digest_sets, eml_sets, 281)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(digest_sets, eml_all_sets, 0)->Unit(benchmark::kMillisecond);
