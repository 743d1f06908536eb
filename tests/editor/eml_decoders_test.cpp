// Decoders at the edges of the reader's buffers. The C library's EUC-JISX0213 and SHIFT_JISX0213
// decoders make two code points of 25 characters each; when only the first fitted the output they
// kept the second pending and, on every call after, wrote it again without reading on: the reader
// and GMime's own loops (a digest part's Subject, which GMime decodes itself) asked for more room
// for ever, and the process grew without end. Each reading runs in a child that fails the test
// when it outlives a bound or outgrows its memory, rather than holding the run.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "editor/eml.h"
#include "support/base64.h"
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

// A digest whose part carries the words in its Subject, inside a message whose plain-text body is
// "outer": GMime reads the part's header section and decodes its words itself.
std::string digest_with_subject(const std::string &word) {
    return "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
           "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: " +
           word + "\n\ninner\n--d--\n\n--outer\nContent-Type: text/plain\n\nouter\n--outer--\n";
}

// The characters of JIS X 0213 that both sets make two code points of, in each set, and what
// Python 3.11 reads them as (computed once with its euc_jisx0213 and shift_jisx0213 codecs).
struct TwoCodePoints {
    std::string_view euc, sjis, text;
};
constexpr std::array<TwoCodePoints, 25> TWO_CODE_POINTS{{
    {"\xA4\xF7", "\x82\xF5", "か゚"}, {"\xA4\xF8", "\x82\xF6", "き゚"}, {"\xA4\xF9", "\x82\xF7", "く゚"},
    {"\xA4\xFA", "\x82\xF8", "け゚"}, {"\xA4\xFB", "\x82\xF9", "こ゚"}, {"\xA5\xF7", "\x83\x97", "カ゚"},
    {"\xA5\xF8", "\x83\x98", "キ゚"}, {"\xA5\xF9", "\x83\x99", "ク゚"}, {"\xA5\xFA", "\x83\x9A", "ケ゚"},
    {"\xA5\xFB", "\x83\x9B", "コ゚"}, {"\xA5\xFC", "\x83\x9C", "セ゚"}, {"\xA5\xFD", "\x83\x9D", "ツ゚"},
    {"\xA5\xFE", "\x83\x9E", "ト゚"}, {"\xA6\xF8", "\x83\xF6", "ㇷ゚"}, {"\xAB\xC4", "\x86\x63", "æ̀"},
    {"\xAB\xC8", "\x86\x67", "ɔ̀"},  {"\xAB\xC9", "\x86\x68", "ɔ́"},  {"\xAB\xCA", "\x86\x69", "ʌ̀"},
    {"\xAB\xCB", "\x86\x6A", "ʌ́"},  {"\xAB\xCC", "\x86\x6B", "ə̀"},  {"\xAB\xCD", "\x86\x6C", "ə́"},
    {"\xAB\xCE", "\x86\x6D", "ɚ̀"},  {"\xAB\xCF", "\x86\x6E", "ɚ́"},  {"\xAB\xE5", "\x86\x85", "˩˥"},
    {"\xAB\xE6", "\x86\x86", "˥˩"},
}};

} // namespace

// Each set's first such character after n bytes of "a", then an "a": in an encoded word of the
// header list, in an HTML body, and in a word of a digest part's Subject (the import answers with
// the message's body). n puts the character where the reader's output once filled (4,091 to
// 4,093 bytes, and 8,187 to 8,189) and where its input is cut (every 512 bytes). Then all 25
// characters, 400 times over after 0, 1 or 2 bytes, meet the edges of any buffer. What each reads
// is what Python's email package reads.
TEST(EmlDecoders, CharactersOfTwoCodePointsReadWhereverTheyFall) {
    struct Set {
        std::string label;
        std::string_view TwoCodePoints::*bytes;
    };
    const std::vector<Set> sets = {{"EUC-JISX0213", &TwoCodePoints::euc},
                                   {"SHIFTJISX0213", &TwoCodePoints::sjis}};
    std::vector<Case> cases;
    for (const auto &set : sets) {
        const std::string character(TWO_CODE_POINTS[0].*set.bytes);
        const std::string text(TWO_CODE_POINTS[0].text);
        for (std::size_t n : {0, 1, 2, 510, 511, 512, 1023, 4090, 4091, 4092, 4093, 4094, 8187, 8188, 8189}) {
            const std::string bytes = std::string(n, 'a') + character + "a";
            const std::string read = std::string(n, 'a') + text + "a";
            const std::string at = set.label + " after " + std::to_string(n) + " bytes";
            const std::string word = "=?" + set.label + "?Q?" + q_encoded(bytes) + "?=";
            cases.push_back(
                {at + ", header list", [=] { return subject("Subject: " + word + "\n\n"); }, read});
            cases.push_back(
                {at + ", HTML body",
                 [=] { return body("Content-Type: text/html; charset=" + set.label + "\n\n" + bytes); },
                 read});
            const std::string b_word = "=?" + set.label + "?B?" + support::base64_encode(bytes) + "?=";
            cases.push_back({at + ", a digest part's Subject",
                             [=] { return body(digest_with_subject(b_word)); }, "outer"});
        }
        std::string all, all_read;
        for (const auto &two : TWO_CODE_POINTS) {
            all += two.*set.bytes;
            all_read += two.text;
        }
        for (std::size_t n : {0, 1, 2}) {
            std::string bytes(n, 'a'), read(n, 'a');
            for (int i = 0; i < 400; ++i) {
                bytes += all;
                read += all_read;
            }
            const std::string each = set.label + ", all 25 after " + std::to_string(n) + " bytes";
            cases.push_back(
                {each + ", header list",
                 [=] { return subject("Subject: =?" + set.label + "?Q?" + q_encoded(bytes) + "?=\n\n"); },
                 read});
            cases.push_back(
                {each + ", plain-text body",
                 [=] { return body("Content-Type: text/plain; charset=" + set.label + "\n\n" + bytes); },
                 read});
        }
    }
    read_in_bounded_child(cases);
}

// Any decoder that stops making progress, not only those two: one loaded ahead of the C library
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
