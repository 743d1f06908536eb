// What reading a message may cost: the header list stops at a number of fields, the import at what
// the MIME parser would build (its fields and parts), however the message spells its types, and
// every read where its budget of processor time runs out. The limits are lowered here so that
// small messages reach them; bench/eml_fields.sh reads the same shapes at 32 MiB.
#include <gtest/gtest.h>

#include <time.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "editor/eml.h"
#include "editor/eml_testing.h"
#include "platform/mime.h"
#include "support/cpu_budget.h"
#include "support/json.h"
#include "support/temp_project.h"

namespace eml_limits_test {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LIMIT = 1'000;

std::string repeated(std::string_view unit, std::size_t count) {
    std::string out;
    out.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        out += unit;
    return out;
}

// What a road refused with; "(answered)" when it answered.
template <class T> std::string refusal(const Result<T> &read) {
    return read ? "(answered)" : read.error();
}

// A field flood three times the lowered limits.
const std::string FIELDS = repeated("a:b\r\n", 3 * LIMIT);

// The parser's own reading of a message, under the lowered limit and no budget of time.
Result<platform::mime::Parsed> bodies_of(std::string_view message) {
    support::CpuBudget unbounded(UINT64_MAX);
    return platform::mime::message_bodies(message, platform::mime::LineEnds::lf, LIMIT, eml::BODY_LIMIT,
                                          unbounded);
}

// What the three roads answer for one message.
struct Answers {
    Result<std::vector<eml::EmailHeader>> headers;
    Result<eml::Import> source;
    eml::Import file;
};

Answers read_by_every_road(const std::string &message) {
    TempDir dir;
    return {eml::email_headers(message), eml::parse_eml_source(message, "n"),
            eml::read_email(dir.write("message.eml", message), true)};
}

std::string attached(std::string_view type, std::string_view section) {
    return "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: " + std::string(type) +
           "\r\n\r\n" + std::string(section) +
           "\r\ninner\r\n--o\r\nContent-Type: text/plain\r\n\r\nouter\r\n--o--\r\n";
}

std::string multipart(std::string_view type, std::string_view first_part) {
    return "Content-Type: " + std::string(type) + "\r\n\r\n--b\r\n" + std::string(first_part) +
           "\r\nfirst\r\n--b--\r\n";
}

struct Shape {
    std::string name;
    std::string message;
    std::string text; // the plain-text body the parser finds around the section
};

// Header sections the parser reads wherever the message puts them: the content of an attached
// message however its type is written, the parts of a multipart so written, a part of a digest.
std::vector<Shape> shapes(const std::string &section) {
    return {
        {"a digest part without a type",
         "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: multipart/digest; "
         "boundary=b\r\n\r\n--b\r\n\r\n" +
             section + "\r\ninner\r\n--b--\r\n--o\r\nContent-Type: text/plain\r\n\r\nouter\r\n--o--\r\n",
         "outer"},
        {"message/rfc822 (x)", attached("message/rfc822 (x)", section), "outer"},
        {"(x) message/rfc822", attached("(x) message/rfc822", section), "outer"},
        {"message/ rfc822", attached("message/ rfc822", section), "outer"},
        {"a type folded after its slash", attached("message/\r\n rfc822", section), "outer"},
        {"message/rfc2822", attached("message/rfc2822", section), "outer"},
        {"(x) multipart/mixed", multipart("(x) multipart/mixed; boundary=b", section), "first"},
        {"a comment holding \"; boundary=\"",
         multipart("multipart/mixed (; boundary=z); boundary=b", section), "first"},
        {"a boundary after a comment", multipart("multipart/mixed; (c) boundary=b", section), "first"},
    };
}

} // namespace

// Each shape hides a header section from a reader that takes the type as the text before the
// first ";": thousands of fields there reached the parser uncounted, at hundreds of bytes each.
// They are read as the parser reads them now, and the parser is given none of those fields: the
// message is answered, its body found around the section, with a limit below the fields' number.
TEST(EmlLimits, ReadsHiddenHeaderSectionsAsTheParserDoes) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    for (const auto &shape : shapes(FIELDS)) {
        SCOPED_TRACE(shape.name);
        const auto answers = read_by_every_road(shape.message);
        ASSERT_TRUE(answers.headers) << answers.headers.error();
        EXPECT_EQ(answers.headers->size(), 1u);
        ASSERT_TRUE(answers.source) << answers.source.error();
        EXPECT_EQ(answers.source->text, shape.text);
        EXPECT_EQ(answers.file.text, shape.text) << answers.file.reason;
    }
}

// Parts cost the parser more than fields, and none of them is left out: thousands of empty ones,
// behind any shape, are past the limit.
TEST(EmlLimits, RefusesMorePartsThanTheParserMayBuild) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    const std::string empty_parts = repeated("--b\r\n\r\n", 3 * LIMIT);
    const std::vector<Shape> cases = {
        {"empty parts", multipart("multipart/mixed; boundary=b", empty_parts), ""},
        {"empty parts of a digest", multipart("multipart/digest; boundary=b", empty_parts), ""},
        {"empty parts of (x) multipart/mixed", multipart("(x) multipart/mixed; boundary=b", empty_parts), ""},
        {"empty parts of a boundary after a comment holding \"; boundary=\"",
         multipart("multipart/mixed (; boundary=z); boundary=b", empty_parts), ""},
    };
    for (const auto &shape : cases) {
        SCOPED_TRACE(shape.name);
        const auto answers = read_by_every_road(shape.message);
        ASSERT_TRUE(answers.headers) << answers.headers.error();
        EXPECT_EQ(refusal(answers.source), eml::TOO_MANY_PARTS);
        EXPECT_EQ(answers.file.kind, eml::Import::Kind::error);
        EXPECT_EQ(answers.file.reason, "too-large");
    }
    // Below the limit the same parts are read.
    const auto fewer =
        read_by_every_road(multipart("multipart/digest; boundary=b", repeated("--b\r\n\r\n", LIMIT / 2)));
    ASSERT_TRUE(fewer.source) << fewer.source.error();
    EXPECT_EQ(fewer.file.kind, eml::Import::Kind::email);
    // Boundary lines with no blank line among them are read by the parser as the lines before the
    // first field of one part, and make one part only.
    const auto lines =
        read_by_every_road(multipart("multipart/digest; boundary=b", repeated("--b\r\n", 3 * LIMIT)));
    ASSERT_TRUE(lines.source) << lines.source.error();
    EXPECT_EQ(lines.file.kind, eml::Import::Kind::email);
}

// The header list answers a section field by field: it stops at its limit. The import hands the
// parser none of those fields and reads the message.
TEST(EmlLimits, RefusesHeaderListsLongerThanTheLimit) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    const std::string body = "Content-Type: text/plain\r\n\r\nhi";
    const struct {
        const char *name;
        std::string message;
        std::size_t fields; // 0: refused
    } cases[] = {
        {"a section at the limit", repeated("a:b\r\n", LIMIT - 1) + body, LIMIT},
        {"a section one past it", repeated("a:b\r\n", LIMIT) + body, 0},
        {"a flood", FIELDS + body, 0},
        {"a flood ending in lone CRs", repeated("a:b\r", 3 * LIMIT) + "Content-Type: text/plain\r\rhi", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto answers = read_by_every_road(c.message);
        if (c.fields) {
            ASSERT_TRUE(answers.headers) << answers.headers.error();
            EXPECT_EQ(answers.headers->size(), c.fields);
        } else {
            EXPECT_EQ(refusal(answers.headers), eml::TOO_MANY_FIELDS);
        }
        ASSERT_TRUE(answers.source) << answers.source.error();
        EXPECT_EQ(answers.source->text, "hi");
        EXPECT_EQ(answers.file.text, "hi") << answers.file.reason;
    }
}

// The parser itself is stopped where what it builds passes the limit, whatever it is given: the
// bound does not rest on the reader's view of the message.
TEST(EmlLimits, StopsTheParserAtTheLimitWhateverItIsGiven) {
    using Outcome = platform::mime::Parsed::Outcome;
    const std::string body = "Content-Type: text/plain\n\nhi\n";
    const struct {
        const char *name;
        std::string message;
        Outcome outcome;
    } cases[] = {
        {"fields under the limit", repeated("a:b\n", LIMIT / 2) + body, Outcome::bodies},
        {"fields past the limit", repeated("a:b\n", 2 * LIMIT) + body, Outcome::past_limit},
        {"fields in a digest part",
         "Content-Type: multipart/digest; boundary=b\n\n--b\n\n" + repeated("a:b\n", 2 * LIMIT) +
             "\nx\n--b--\n",
         Outcome::past_limit},
        {"empty parts", "Content-Type: multipart/mixed; boundary=b\n\n" + repeated("--b\n\n", 2 * LIMIT),
         Outcome::past_limit},
        {"empty parts of a digest",
         "Content-Type: multipart/digest; boundary=b\n\n" + repeated("--b\n\n", 2 * LIMIT),
         Outcome::past_limit},
        {"one field of many addresses", "To: " + repeated("a@b,", 4 * LIMIT) + "\n" + body,
         Outcome::past_limit},
        {"one field folded over many lines",
         "Content-Type: text/plain;" + repeated("\n b", 4 * LIMIT) + "\n\nhi\n", Outcome::past_limit},
        {"lines like boundaries of none declared", body + repeated("--b\n", 2 * LIMIT), Outcome::bodies},
        // The parser converts these to UTF-8 and splits on "--\xC3\xA9b": its parts are counted
        // as it makes them, whatever reading of the boundary led it there.
        {"empty parts of a Latin-1 boundary",
         "Content-Type: multipart/mixed; boundary=\"\xE9"
         "b\"\n\n" +
             repeated("--\xC3\xA9"
                      "b\n\n",
                      2 * LIMIT),
         Outcome::past_limit},
        {"empty parts of a boundary in a named character set",
         "Content-Type: multipart/mixed; boundary*=iso-8859-1''%E9b\n\n" + repeated("--\xC3\xA9"
                                                                                    "b\n\n",
                                                                                    2 * LIMIT),
         Outcome::past_limit},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = bodies_of(c.message);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(parsed->outcome, c.outcome);
    }
    // The reason is what the parser would build most of: a flood of empty parts under one field is
    // refused for its parts.
    const auto parts =
        bodies_of("Content-Type: multipart/mixed; boundary=b\n\n" + repeated("--b\n\n", 2 * LIMIT));
    ASSERT_TRUE(parts) << parts.error();
    EXPECT_TRUE(parts->by_parts);
    const auto fields = bodies_of(repeated("a:b\n", 2 * LIMIT) + body);
    ASSERT_TRUE(fields) << fields.error();
    EXPECT_FALSE(fields->by_parts);
}

// Every spelling of a boundary the parser reads is read here as the parser reads it: the reader
// finds the parts the parser finds (the body inside one is found, the fields hiding there are not
// handed over), and counts them (a flood of them is refused).
TEST(EmlLimits, ReadsEveryBoundaryAsTheParserDoes) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    const struct {
        const char *name;
        std::string declaration; // the parameters after "multipart/mixed"
        std::string boundary;    // as the parser splits on it
    } cases[] = {
        {"Latin-1 in quotes",
         "; boundary=\"\xE9"
         "b\"",
         "\xC3\xA9"
         "b"},
        {"Latin-1 unquoted",
         "; boundary=\xE9"
         "b",
         "\xC3\xA9"
         "b"},
        {"RFC 2231 in Latin-1", "; boundary*=iso-8859-1''%E9b",
         "\xC3\xA9"
         "b"},
        {"RFC 2231 sections", "; boundary*0=b; boundary*1=c", "bc"},
        {"RFC 2231 without a character set", "; boundary*=''b", "b"},
        {"a blank before the equals sign", "; boundary =b", "b"},
        {"a comment before the equals sign", "; boundary(c)=b", "b"},
        {"capitals", "; BOUNDARY=b", "b"},
        {"an encoded word", "; boundary==?utf-8?q?=C3=A9b?=",
         "\xC3\xA9"
         "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = "Content-Type: multipart/mixed" + c.declaration + "\r\n\r\n";
        const std::string open = "--" + c.boundary + "\r\n";
        const auto hidden = read_by_every_road(
            head + open + FIELDS + "Content-Type: text/plain\r\n\r\ninside\r\n--" + c.boundary + "--\r\n");
        ASSERT_TRUE(hidden.source) << hidden.source.error();
        EXPECT_EQ(hidden.source->text, "inside");
        EXPECT_EQ(hidden.file.text, "inside") << hidden.file.reason;
        const auto flood = read_by_every_road(head + repeated(open + "\r\n", 3 * LIMIT));
        EXPECT_EQ(refusal(flood.source), eml::TOO_MANY_PARTS);
        EXPECT_EQ(flood.file.reason, "too-large");
    }
}

// The parser compares each line that starts with "--" with every boundary it is inside, reading up
// to the boundary's length: nested multiparts under any spelling of their boundary, and boundaries
// that share a long beginning, cost it by the bytes those comparisons read.
TEST(EmlLimits, WeighsBoundaryComparisonsByTheBytesTheyRead) {
    constexpr std::uint64_t WORK = 1'000'000;
    eml::testing::ScopedLimits limits(LIMIT, LIMIT, WORK);
    auto nested = [](std::string_view spelling, std::string_view prefix, int levels, std::string_view line,
                     int lines) {
        std::string out =
            "Content-Type: multipart/mixed; " + std::string(spelling) + std::string(prefix) + "0\n\n";
        for (int i = 1; i < levels; ++i)
            out += "--" + std::string(prefix) + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; " +
                   std::string(spelling) + std::string(prefix) + std::to_string(i) + "\n\n";
        out += "--" + std::string(prefix) + std::to_string(levels - 1) +
               "\nContent-Type: text/plain\n\ninside\n";
        for (int i = 0; i < lines; ++i)
            out += std::string(line) + "\n";
        return out;
    };
    for (const std::string spelling :
         {"boundary=", "boundary =", "boundary(c)=", "boundary*0=", "boundary*=''", "BOUNDARY="}) {
        SCOPED_TRACE(spelling);
        // 200 boundaries, each line compared with all of them: past the limit.
        const auto busy = read_by_every_road(nested(spelling, "b", 200, "--bZZZZZZZZZZZZ", 1'000));
        EXPECT_EQ(refusal(busy.source), eml::TOO_MANY_PARTS);
        EXPECT_EQ(busy.file.reason, "too-large");
        // A few such lines are read.
        const auto few = read_by_every_road(nested(spelling, "b", 200, "--bZZZZZZZZZZZZ", 10));
        ASSERT_TRUE(few.source) << few.source.error();
        EXPECT_EQ(few.source->text, "inside\n" + repeated("--bZZZZZZZZZZZZ\n", 10));
    }
    // Twenty boundaries sharing a beginning of 2,000 bytes, and forty lines that share it: each
    // line reads 2,000 bytes of each boundary, far more than its count of lines times boundaries.
    const std::string prefix(2'000, 'p');
    const auto shared = read_by_every_road(nested("boundary=", prefix, 20, "--" + prefix + "ZZ", 40));
    EXPECT_EQ(refusal(shared.source), eml::TOO_MANY_PARTS);
    EXPECT_EQ(shared.file.reason, "too-large");
}

// A parameter list is read for the character set and the boundary only: a plain one in one pass,
// whatever its length; one the parser reads itself (RFC 2231 sections, 8-bit text) is weighed as
// its reading of any field is, and a list of thousands refused.
TEST(EmlLimits, WeighsLongParameterLists) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    const auto plain = read_by_every_road("Content-Type: text/plain" + repeated(";a=b", 30 * LIMIT) +
                                          ";charset=iso-8859-1\r\n\r\ncaf\xE9");
    ASSERT_TRUE(plain.source) << plain.source.error();
    EXPECT_EQ(plain.source->text, "caf\xC3\xA9");
    EXPECT_EQ(plain.file.text, "caf\xC3\xA9") << plain.file.reason;
    for (const std::string list : {repeated(";boundary*1=x", 5 * LIMIT), repeated(";a=\xE9", 5 * LIMIT)}) {
        const auto answers = read_by_every_road("Content-Type: multipart/mixed" + list + "\r\n\r\nhi");
        EXPECT_EQ(refusal(answers.source), eml::TOO_MANY_FIELDS);
        EXPECT_EQ(answers.file.reason, "too-large");
    }
    const auto real = read_by_every_road("Content-Type: text/plain; name*0*=utf-8''caf%C3%A9; name*1=.txt;"
                                         " charset=\"iso-8859-1\"\r\n\r\ncaf\xE9");
    ASSERT_TRUE(real.source) << real.source.error();
    EXPECT_EQ(real.source->text, "caf\xC3\xA9");
}

// An answer is weighed as the interface receives it: control bytes, which escape to six bytes each,
// make an answer past the limit from a message well under it; the same size of text is answered.
TEST(EmlLimits, WeighsTheAnswerAsTheInterfaceReceivesIt) {
    constexpr std::uint64_t ANSWER = 60'000;
    eml::testing::ScopedLimits limits(LIMIT, LIMIT, UINT64_MAX, ANSWER);
    const std::string controls(20'000, '\x01');
    const std::string letters(20'000, 'a');
    const auto loud = read_by_every_road("Subject: " + controls + "\r\nContent-Type: text/plain\r\n\r\nhi");
    EXPECT_EQ(refusal(loud.headers), eml::TOO_LARGE);
    EXPECT_EQ(refusal(loud.source), eml::TOO_LARGE);
    EXPECT_EQ(loud.file.reason, "too-large");
    const auto body = read_by_every_road("Content-Type: application/octet-stream\r\n\r\n" + controls);
    ASSERT_TRUE(body.headers) << body.headers.error();
    EXPECT_EQ(refusal(body.source), eml::TOO_LARGE);
    EXPECT_EQ(body.file.reason, "too-large");
    const auto quiet = read_by_every_road("Subject: " + letters + "\r\nContent-Type: text/plain\r\n\r\nhi");
    ASSERT_TRUE(quiet.headers) << quiet.headers.error();
    ASSERT_TRUE(quiet.source) << quiet.source.error();
    EXPECT_EQ(quiet.file.text, "hi") << quiet.file.reason;
}

// A field folded over many lines is one field: the header list joins its lines, and the import
// gives the parser no more of it than what shapes the bodies.
TEST(EmlLimits, ReadsAFieldFoldedOverManyLines) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    const std::string folds = repeated("\r\n b", 20 * LIMIT);
    for (const std::string name : {"Subject", "Content-Type"}) {
        SCOPED_TRACE(name);
        const std::string first = name == "Subject" ? "x" : "text/plain;";
        const auto answers = read_by_every_road(name + ": " + first + folds + "\r\n\r\nhi\r\n");
        ASSERT_TRUE(answers.headers) << answers.headers.error();
        ASSERT_EQ(answers.headers->size(), 1u);
        EXPECT_EQ(answers.headers->front().value, first + repeated(" b", 20 * LIMIT));
        ASSERT_TRUE(answers.source) << answers.source.error();
        EXPECT_EQ(answers.source->text, "hi\r\n");
        EXPECT_EQ(answers.file.text, "hi\r\n") << answers.file.reason;
    }
}

// Real mail is read whole under the limits as they stand: a long route of Received fields, a
// thousand attachments, and digests and forwards of messages of forty fields each.
TEST(EmlLimits, ReadsRealMessagesWhole) {
    std::string received;
    for (int i = 0; i < 2'000; ++i)
        received += "Received: from mx" + std::to_string(i) +
                    ".example.net (mx.example.net [192.0.2.1])\r\n"
                    "\tby relay.example.org with ESMTPS id " +
                    std::to_string(1000000 + i) +
                    "\r\n"
                    "\tfor <list@example.org>; Mon, 2 Jun 2025 10:00:00 +0000\r\n";
    std::string attachments =
        "Subject: a thousand files\r\nContent-Type: multipart/mixed; boundary=\"=_b\"\r\n\r\n"
        "--=_b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee attached\r\n";
    for (int i = 0; i < 1'000; ++i)
        attachments += "--=_b\r\nContent-Type: application/pdf; name=\"f" + std::to_string(i) +
                       ".pdf\"\r\nContent-Disposition: attachment; filename=\"f" + std::to_string(i) +
                       ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n";
    attachments += "--=_b--\r\n";
    std::string fields;
    for (int i = 0; i < 40; ++i)
        fields += "X-Field-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    auto collection = [&](std::string_view type, std::string_view part_fields) {
        std::string out = "Subject: many messages\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
                          "Content-Type: " +
                          std::string(type) + "; boundary=d\r\n\r\n";
        for (int i = 0; i < 300; ++i)
            out += "--d\r\n" + std::string(part_fields) + "\r\n" + fields +
                   "Content-Type: text/plain\r\n\r\nmessage " + std::to_string(i) + "\r\n";
        return out + "--d--\r\n--o\r\nContent-Type: text/plain\r\n\r\nthe end\r\n--o--\r\n";
    };
    const struct {
        const char *name;
        std::string message;
        std::size_t fields;
        std::string text;
    } cases[] = {
        {"2,000 Received fields", received + "Content-Type: text/plain\r\n\r\nhi", 2'001, "hi"},
        {"1,000 attachments", attachments, 2, "see attached"},
        {"a digest", collection("multipart/digest", ""), 2, "the end"},
        {"a digest that types its messages",
         collection("multipart/digest", "Content-Type: message/rfc822\r\n"), 2, "the end"},
        {"a forward of messages as attachments",
         collection("multipart/mixed", "Content-Type: message/rfc822\r\nContent-Disposition: attachment\r\n"),
         2, "the end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto answers = read_by_every_road(c.message);
        ASSERT_TRUE(answers.headers) << answers.headers.error();
        EXPECT_EQ(answers.headers->size(), c.fields);
        ASSERT_TRUE(answers.source) << answers.source.error();
        EXPECT_EQ(answers.source->text, c.text);
        EXPECT_EQ(answers.file.text, c.text) << answers.file.reason;
    }
}

} // namespace eml_limits_test

namespace eml_limits_test {

namespace {

// Multiparts nested `levels` deep under one boundary, then lines that start with it and hold
// blanks up to a last letter, to `size` bytes: the parser reads each line to that letter once for
// every boundary it is inside, a thousand times the bytes of the message.
std::string blank_lines(std::size_t levels, std::size_t size) {
    std::string out = "Content-Type: multipart/mixed; boundary=a\n\n";
    for (std::size_t i = 1; i < levels; ++i)
        out += "--a\nContent-Type: multipart/mixed; boundary=a\n\n";
    out += "--a\nContent-Type: text/plain\n\n";
    const std::string line = "--a" + std::string(1'120, ' ') + "x\n";
    out.reserve(size);
    while (out.size() + line.size() <= size)
        out += line;
    return out;
}

// The processor time of the whole test process: the parser's thread, when it runs on one of its
// own, included.
std::uint64_t process_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// What one read answers, as text: its value as the interface receives it, or its refusal.
template <class T> std::string text_of(const Result<T> &read) {
    return read ? support::dump(support::Json(*read)) : "refused: " + read.error();
}

} // namespace

// The parser, handed the message as it is (no count of the reader's in front of it), is stopped
// where its budget of processor time runs out: each read of its input looks at the clock, so it
// runs past the budget by no more than what the few lines it holds at a time cost it. Whole, this
// parse takes seconds.
TEST(EmlLimits, StopsTheParserWhereItsTimeRunsOut) {
    const std::string message = blank_lines(1'000, 8 << 20);
    constexpr std::uint64_t BUDGET = 50'000'000;
    support::CpuBudget budget(BUDGET);
    const std::uint64_t started = process_ns();
    const auto parsed = platform::mime::message_bodies(message, platform::mime::LineEnds::lf,
                                                       eml::PARSE_LIMIT, eml::BODY_LIMIT, budget);
    const std::uint64_t spent = process_ns() - started;
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->outcome, platform::mime::Parsed::Outcome::past_time);
    EXPECT_LT(spent, BUDGET + 1'000'000'000) << "ns of processor time";
}

// Lines of blanks under boundaries nested a thousand deep weigh what the parser reads of them, to
// the letter after the blanks: under its real limits, every road that hands the parser the message
// refuses it before the parser is given it.
TEST(EmlLimits, WeighsTheBlanksAfterABoundary) {
    const auto answers = read_by_every_road(blank_lines(1'000, 1 << 20));
    ASSERT_TRUE(answers.headers) << answers.headers.error();
    EXPECT_EQ(answers.headers->size(), 1u);
    EXPECT_EQ(refusal(answers.source), eml::TOO_MANY_PARTS);
    EXPECT_EQ(answers.file.reason, "too-large");
    // Blanks after a boundary that ends its line make it one.
    const auto closed =
        read_by_every_road("Content-Type: multipart/mixed; boundary=a\n\n--a \t\nContent-Type: "
                           "text/plain\n\nin\n--a--  \nout\n");
    ASSERT_TRUE(closed.source) << closed.source.error();
    EXPECT_EQ(closed.source->text, "in");
}

// A read stopped at any of the places it looks at its clock refuses on every road ("Email is too
// complex to read", a file "too-large"), whatever it had read by then: never the answer of a message
// cut short. Past the last place it looks, it answers as a whole read does.
TEST(EmlLimits, AReadStoppedAnywhereForItsTimeIsRefused) {
    eml::testing::ScopedLimits limits(LIMIT, LIMIT);
    std::vector<std::string> messages = {
        "Subject: =?utf-8?q?caf=C3=A9?=\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain; charset=iso-8859-1\r\n\r\ncaf\xE9\r\n--b\r\nContent-Type: "
        "text/html\r\n\r\n"
        "<p>hi</p>\r\n--b--\r\n",
        FIELDS + "Content-Type: text/plain\r\n\r\nhi",
        multipart("multipart/digest; boundary=b", repeated("--b\r\n\r\n", LIMIT / 2)),
        "Content-Type: multipart/mixed; boundary*0=b; boundary*1=c\r\n\r\n--bc\r\nContent-Type: text/plain; "
        "charset*=iso-8859-1''x\r\n\r\n" +
            std::string(300'000, 'z') + "\r\n--bc--\r\n",
    };
    for (const auto &shape : shapes(repeated("a:b\r\n", LIMIT / 2)))
        messages.push_back(shape.message);
    const std::string refused = "refused: " + std::string(eml::TOO_COMPLEX);
    const std::string file_refused = R"({"kind":"error","reason":"too-large"})";
    for (std::size_t m = 0; m < messages.size(); ++m) {
        SCOPED_TRACE("message " + std::to_string(m));
        auto read = [&](std::uint64_t stop) {
            eml::testing::ScopedReadTime time(UINT64_MAX, stop);
            const auto answers = read_by_every_road(messages[m]);
            return std::array<std::string, 3>{text_of(answers.headers), text_of(answers.source),
                                              support::dump(support::Json(answers.file))};
        };
        const auto whole = read(0);
        std::array<bool, 3> past_last{};
        for (std::uint64_t stop = 1; stop < 1'000 && !(past_last[0] && past_last[1] && past_last[2]);
             ++stop) {
            const auto stopped = read(stop);
            for (std::size_t road = 0; road < 3; ++road) {
                if (past_last[road] || stopped[road] == whole[road]) {
                    EXPECT_EQ(stopped[road], whole[road]) << "road " << road << ", stopped at " << stop;
                    past_last[road] = true;
                    continue;
                }
                EXPECT_EQ(stopped[road], road == 2 ? file_refused : refused)
                    << "road " << road << ", stopped at " << stop;
            }
        }
        EXPECT_TRUE(past_last[0] && past_last[1] && past_last[2]);
    }
}

} // namespace eml_limits_test
