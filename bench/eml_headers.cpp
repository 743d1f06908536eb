// The .eml reader on a message whose Subject and Date hold a megabyte each: plain words, "=?" that
// never close (every one once searched the rest of the value), "=?a?q?x" repeated with and without
// blanks, or encoded words that cycle through four character sets (each once opened a converter,
// and the C library reloaded a conversion module for nearly every word). The import is also given
// the words in a part's Content-Description. The header list (`email_headers`) and the import
// (`eml::decode`, as a drop reads a file) should take a few times the plain message's time at
// most, and so should the import of a digest whose part holds the words in its Subject, which the
// parser decodes itself; bench/eml_headers.sh checks the ratios.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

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
        if (!import.text)
            state.SkipWithError("no body");
        benchmark::DoNotOptimize(import);
    }
}

// The import of a digest whose part holds the words.
void digest(benchmark::State &state, std::string_view unit, std::size_t size) {
    const std::string message = digest_message_of(unit, size);
    for (auto _ : state) {
        auto import = eml::decode(message, "n", false);
        if (import.text != "body")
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
