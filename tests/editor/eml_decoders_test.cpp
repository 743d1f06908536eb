// Decoders that stop making progress. A decoder that stops reading while it asks for room, or
// writes far more than it reads, once kept the reader asking and the process growing without end.
// Each reading runs in a child that fails the test when it outlives a bound or outgrows its
// memory, rather than holding the run.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "editor/eml.h"
#include "support/resident_memory.h"
#include "support/scoped_env.h"

namespace {

// A reading and what it must answer.
struct Case {
    std::string name;
    std::function<std::string()> read;
    std::string expected;
};

// The two texts around the first byte where they part.
std::string difference(const std::string &got, const std::string &expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    const std::size_t from = at < 16 ? 0 : at - 16;
    return "at byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (expected " +
           std::to_string(expected.size()) + "): \"" + got.substr(from, 48) + "\" instead of \"" +
           expected.substr(from, 48) + "\"";
}

// The case the bounded child is reading, named by its alarm.
const char *reading = "";

// Reads every case in a child of this executable that is ended after two minutes and may map no
// more than half a gigabyte beyond what it holds when it starts (a reader that loops fails there
// instead of holding the run); the child names on standard error each case that read otherwise,
// or the one it was still reading when its time ran out.
void read_in_bounded_child(const std::vector<Case> &cases) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto read_all = [&] {
        std::signal(SIGALRM, [](int) {
            const std::string_view still = "still reading when the time ran out: ";
            [[maybe_unused]] auto written = write(STDERR_FILENO, still.data(), still.size());
            written = write(STDERR_FILENO, reading, std::strlen(reading));
            std::_Exit(2);
        });
        alarm(120);
#if !defined(__SANITIZE_ADDRESS__) // (AddressSanitizer maps memory of its own beyond any such bound)
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = address_space() + 512'000'000;
        setrlimit(RLIMIT_AS, &limit);
#endif
        int failed = 0;
        for (const auto &c : cases) {
            reading = c.name.c_str();
            if (const std::string got = c.read(); got != c.expected) {
                std::fprintf(stderr, "%s: %s\n", c.name.c_str(), difference(got, c.expected).c_str());
                ++failed;
            }
        }
        std::fflush(stderr);
        std::_Exit(failed == 0 ? 0 : 1);
    };
    EXPECT_EXIT(read_all(), testing::ExitedWithCode(0), "");
}

std::string subject(const std::string &message) {
    auto headers = eml::email_headers(message);
    if (!headers)
        return "error: " + headers.error();
    return headers->empty() ? "no header" : headers->front().value;
}

// The HTML body, else the plain-text one, of a message.
std::string body(const std::string &message) {
    auto import = eml::decode(message, "n", false);
    if (!import)
        return "error: " + import.error();
    if (import->kind != eml::Import::Kind::email)
        return "error import: " + import->reason;
    return import->html.value_or(import->text.value_or("no body"));
}

// Bytes as an encoded word's Q text.
std::string q_encoded(const std::string &bytes) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '=';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

} // namespace

// A decoder that stops making progress: one loaded ahead of the C library
// stands for a set (see stalling_decoder/) and stops reading at some bytes, or writes far more than
// it reads. Each reading ends: where the decoder stopped reads as U+FFFD and the text goes on after
// it; past sixteen bytes written per byte read, the rest is given up with one U+FFFD. The same
// decoder is asked to read byte order marks as its set is looked up, which ends too.
TEST(EmlDecoders, ADecoderThatStopsMakingProgressEndsTheReading) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a library loaded ahead of AddressSanitizer's runtime stops the process";
#endif
    const std::string REPLACED = "\xEF\xBF\xBD";
    struct Text {
        std::string name;
        std::string bytes;
        std::string read;
    };
    // (0xFF, 0xFE and 0xFD written in octal, which ends with the third digit.)
    const std::vector<Text> texts = {
        {"a second code point written again and again", "ab\377cd", "aby" + REPLACED + "cd"},
        {"a byte never read", "a\376b", "a" + REPLACED + "b"},
        {"two of each", "\376\376a\377\377", REPLACED + REPLACED + "ay" + REPLACED + "y"},
        {"a hundred bytes written for each one read", "a" + std::string(20, '\375'), "a" + REPLACED},
    };
    std::vector<Case> cases;
    for (const auto &text : texts) {
        cases.push_back(
            {text.name + ", header list",
             [=] { return subject("Subject: =?iso-8859-7?Q?" + q_encoded(text.bytes) + "?=\n\n"); },
             text.read});
        cases.push_back(
            {text.name + ", body",
             [=] { return body("Content-Type: text/plain; charset=iso-8859-7\n\n" + text.bytes); },
             text.read});
    }
    ScopedEnv preload("LD_PRELOAD", LX_STALLING_DECODER);
    ScopedEnv set("LX_STALLING_SET", "iso-8859-7");
    read_in_bounded_child(cases);
}
