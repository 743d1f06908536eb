// The .eml import: what the reader takes from messages, the header list, files on disk, and the
// windows side on the headless shell (drops, files opened from the desktop, the window limit, the
// close handshake, start-up restore).
#include <gtest/gtest.h>

#include <fstream>
#include <iconv.h>
#include <sys/resource.h>
#include <unistd.h>

#include "context/build_info_testing.h"
#include "context/configuration.h"
#include "editor/eml.h"
#include "editor/eml_testing.h"
#include "platform/shell_headless.h"
#include "project/standalone_files.h"
#include "support/data_home.h"
#include "support/json.h"
#include "support/resident_memory.h"
#include "support/temp_project.h"
#include "support/text.h"
#include "support/utf8.h"
#include "windows/labels.h"
#include "windows/untitled.h"

namespace fs = std::filesystem;
using support::Json;

namespace {

std::string crlf(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

const std::string ALTERNATIVE = crlf(R"(From: Ann <ann@example.com>
Subject: Latte
MIME-Version: 1.0
Content-Type: multipart/alternative; boundary="alt"

--alt
Content-Type: text/plain; charset=ISO-8859-1
Content-Transfer-Encoding: quoted-printable

Caf=E9 au lait, tr=E8s bon
--alt
Content-Type: text/html; charset=utf-8

<p>Caf=C3=A9</p>
--alt--
)");

Json json_of(const eml::Import &import) {
    return Json(import);
}

void write_file(const fs::path &path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace

TEST(EmlReader, TakesTheFirstUsableBodies) {
    struct Case {
        std::string name;
        std::string message;
        Json html, text;
    };
    const std::vector<Case> cases = {
        {"alternative", ALTERNATIVE, "<p>Caf=C3=A9</p>", "Café au lait, très bon"},
        {"plain message without a type", "Subject: x\n\nhello\n", nullptr, "hello\n"},
        // A calendar part comes first among the text parts, an attached text part next; an HTML part
        // inside an attached message never counts.
        {"skipped parts",
         R"(Content-Type: multipart/mixed; boundary=b

--b
Content-Type: message/rfc822

Content-Type: text/html

<p>inner</p>
--b
Content-Type: text/calendar

BEGIN:VCALENDAR
--b
Content-Type: text/plain
Content-Disposition: attachment; filename=notes.txt

attached
--b
Content-Type: multipart/related; boundary=c

--c
Content-Type: TEXT/HTML; charset=windows-1252

caf)"
         "\xe9"
         R"(
--c
Content-Type: text/plain; charset=utf-8
Content-Disposition: inline

body
--c--
--b--
)",
         "caf\xc3\xa9", "body"},
        {"attachment only", R"(Content-Type: multipart/mixed; boundary=b

--b
Content-Type: application/pdf
Content-Disposition: attachment; filename=a.pdf
Content-Transfer-Encoding: base64

JVBERi0=
--b--
)",
         nullptr, nullptr},
    };
    for (const auto &c : cases) {
        auto import = eml::decode(c.message, "Name", true).value();
        ASSERT_EQ(import.kind, eml::Import::Kind::email) << c.name << " " << import.reason;
        EXPECT_EQ(import.name, "Name");
        EXPECT_TRUE(import.newWindow);
        EXPECT_EQ(import.raw, support::lossy_utf8(c.message)) << c.name;
        EXPECT_EQ(import.html ? Json(*import.html) : Json(), c.html) << c.name;
        EXPECT_EQ(import.text ? Json(*import.text) : Json(), c.text) << c.name;
    }
}

// Bodies reach the import whole: a NUL does not end them, and bytes the declared character set
// cannot carry show as U+FFFD instead of vanishing.
TEST(EmlReader, KeepsWholeBodiesAndMarksWhatTheCharsetCannotCarry) {
    const std::string REPLACED = "\xEF\xBF\xBD";
    struct Case {
        std::string name;
        std::string message;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"NUL in a base64 body",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nYmVmb3JlAGFmdGVy\n",
         std::string("before\0after", 12)},
        {"Latin-1 bytes labelled US-ASCII", "Content-Type: text/plain; charset=us-ascii\n\nCaf\xE9 cr\xE8me",
         "Caf" + REPLACED + " cr" + REPLACED + "me"},
        {"bytes outside Big5", "Content-Type: text/plain; charset=big5\n\n\xA4\x40\xFF ok",
         "\xE4\xB8\x80" + REPLACED + " ok"},
        {"an unknown character set", "Content-Type: text/plain; charset=x-no-such-set\n\nok \xE9",
         "ok " + REPLACED},
        // One unit that names no character: the text goes on at the next unit, not a byte later.
        {"a lone surrogate in UTF-16",
         "Content-Type: text/plain; charset=utf-16le\nContent-Transfer-Encoding: base64\n\nYQAA3GIAYwA=\n",
         "a" + REPLACED + "bc"},
        {"a high surrogate without its pair, after a byte order mark",
         "Content-Type: text/plain; charset=utf-16\nContent-Transfer-Encoding: base64\n\n/v8AYdgAAGIAYw==\n",
         "a" + REPLACED + "bc"},
        {"a code point past Unicode in UTF-32",
         "Content-Type: text/plain; charset=utf-32be\nContent-Transfer-Encoding: "
         "base64\n\nAAAAYQARAAAAAABi\n",
         "a" + REPLACED + "b"},
    };
    for (const auto &c : cases) {
        auto import = eml::decode(c.message, "n", false).value();
        ASSERT_EQ(import.kind, eml::Import::Kind::email) << c.name;
        ASSERT_TRUE(import.text) << c.name;
        EXPECT_EQ(*import.text, c.text) << c.name;
    }
    // A UTF-16 HTML body without a character set keeps every byte, NULs included.
    std::string utf16 = "Content-Type: text/html\nContent-Transfer-Encoding: base64\n\nPABwAD4A\n";
    EXPECT_EQ(eml::decode(utf16, "n", false).value().html, std::string("<\0p\0>\0", 6));
}

// A body that follows the headers without a blank line is the body, not more headers.
TEST(EmlReader, EndsTheHeadersAtTheFirstLineThatIsNoHeader) {
    auto plain =
        eml::decode("Subject: hi\r\nContent-Type: text/plain\r\nHello there\r\nsecond\r\n", "n", false)
            .value();
    ASSERT_TRUE(plain.text);
    EXPECT_EQ(*plain.text, "Hello there\r\nsecond\r\n");

    const std::string preamble = "Content-Type: multipart/alternative; boundary=b\n"
                                 "This is a multi-part message in MIME format.\n"
                                 "--b\nContent-Type: text/html\n\n<p>hi</p>\n--b--\n";
    auto multipart = eml::decode(preamble, "n", false).value();
    ASSERT_TRUE(multipart.html);
    EXPECT_EQ(*multipart.html, "<p>hi</p>");
    EXPECT_FALSE(multipart.text);
    auto headers = eml::read_headers(preamble);
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers,
              (std::vector<eml::EmailHeader>{{"Content-Type", "multipart/alternative; boundary=b"}}));
}

// What Python's email package reads from these messages, part by part: a part whose fields run
// straight into its content, a base64 body without its padding, lines ended by a lone CR, and a
// charset labelled "latin-1".
TEST(EmlReader, ReadsBrokenMessagesAsOtherReadersDo) {
    struct Case {
        std::string name;
        std::string message;
        Json html, text;
    };
    const std::vector<Case> cases = {
        {"part fields run into the content",
         "Content-Type: multipart/alternative; boundary=\"b\"\n\n--b\nContent-Type: text/plain; "
         "charset=utf-8\n"
         "plain text\n--b\nContent-Type: text/html; charset=utf-8\n<p>caf\xc3\xa9</p>\nmore\n--b--\n",
         "<p>caf\xc3\xa9</p>\nmore", "plain text"},
        {"a field-like line stays a field",
         "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n"
         "Note: kept as a field\r\n<p>x</p>\r\n--b--\r\n",
         "<p>x</p>", nullptr},
        {"an attached message's fields run into its content",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\nSubject: inner\n"
         "Content-Type: text/html\n<p>inner</p>\n--b\nContent-Type: text/plain\nouter\n--b--\n",
         nullptr, "outer"},
        {"base64 without padding",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\ndmk\n", nullptr,
         "vi"},
        {"base64 without two padding characters",
         "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64\n\nYWJjZA\n", nullptr,
         "abcd"},
        {"lone CR line ends",
         "Subject: hi\rContent-Type: multipart/alternative; boundary=b\r\r--b\rContent-Type: text/html; "
         "charset=utf-8\r\r<p>x</p>\ry\r--b\rContent-Type: text/plain; charset=utf-8\r"
         "Content-Transfer-Encoding: base64\r\rYQpi\r--b--\r",
         "<p>x</p>\ry", "a\nb"},
        {"latin-1", "Subject: x\nContent-Type: text/plain; charset=latin-1\n\ncaf\xe9\n", nullptr,
         "caf\xc3\xa9\n"},
    };
    for (const auto &c : cases) {
        auto import = eml::decode(c.message, "n", false).value();
        ASSERT_EQ(import.kind, eml::Import::Kind::email) << c.name << " " << import.reason;
        EXPECT_EQ(import.html ? Json(*import.html) : Json(), c.html) << c.name;
        EXPECT_EQ(import.text ? Json(*import.text) : Json(), c.text) << c.name;
    }
}

// A Content-Type with an encoded name once reached the parser with only its plain "charset=" and
// "boundary=": the RFC 2231 forms were lost, and with them the bodies. Every form counts now, as
// it does for Python's email package.
TEST(EmlReader, KeepsEveryFormOfTheParametersThatShapeTheBodies) {
    const std::string NAME = "name=\"=?utf-8?q?caf=C3=A9?=\"";
    struct Case {
        std::string name;
        std::string message;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a boundary in sections beside an encoded name",
         "Content-Type: multipart/mixed; " + NAME +
             "; boundary*0=\"XY\"; boundary*1=\"Z\"\n\n--XYZ\nContent-Type: text/plain; "
             "charset=utf-8\n\ncaf\xc3\xa9 body\n--XYZ--\n",
         "caf\xc3\xa9 body"},
        {"an extended character set beside an encoded name",
         "Content-Type: text/plain; " + NAME + "; charset*=us-ascii'en'iso-8859-1\n\ncaf\xe9\n",
         "caf\xc3\xa9\n"},
        {"an extended character set alone",
         "Content-Type: text/plain; charset*=us-ascii'en'iso-8859-1\n\ncaf\xe9\n", "caf\xc3\xa9\n"},
        {"extended sections and a name in sections",
         "Content-Type: multipart/mixed; boundary*0*=us-ascii''X%59; boundary*1=\"Z\";\n"
         " name*0*=utf-8''caf%C3%A9; name*1=\".txt\"\n\n--XYZ\nContent-Type: text/plain;\n"
         " charset*0=\"iso-8859\"; charset*1=\"-1\"\n\ncaf\xe9\n--XYZ--\n",
         "caf\xc3\xa9"},
    };
    for (const auto &c : cases) {
        auto import = eml::decode(c.message, "n", false).value();
        ASSERT_EQ(import.kind, eml::Import::Kind::email) << c.name << " " << import.reason;
        EXPECT_EQ(import.text, c.text) << c.name;
    }
}

// RFC 2046 lets a boundary hold "=" and "?": one holding "=?" was once left out of what the parser
// was given, and the message lost every body. A boundary is compared byte for byte and never
// decoded, as an encoded word or otherwise.
TEST(EmlReader, KeepsBoundariesThatHoldEncodedWordMarks) {
    auto alternative = [](const std::string &declared, const std::string &boundary) {
        return "Content-Type: multipart/alternative; " + declared + "\n\n--" + boundary +
               "\nContent-Type: text/plain; charset=utf-8\n\nplain\n--" + boundary +
               "\nContent-Type: text/html; charset=utf-8\n\n<p>html</p>\n--" + boundary + "--\n";
    };
    struct Case {
        std::string declared;
        std::string boundary;
    };
    const std::vector<Case> cases = {
        {"boundary=\"----=?_Part_1\"", "----=?_Part_1"},
        {"boundary=\"=?abc?=\"", "=?abc?="},
        {"boundary=\"==?q=_part\"", "==?q=_part"},
        // Python's email package reads no boundary in the next two (an unquoted "=", a decoded
        // word); the parser reads the first as written and decodes the word of the second, and
        // the reader reads both as it does.
        {"boundary===?q=_part", "==?q=_part"},
        {"boundary=\"=?utf-8?q?abc?=\"", "abc"},
        {"name=\"=?utf-8?q?caf=C3=A9?=\"; boundary=\"----=?_Part_1\"", "----=?_Part_1"},
        {"boundary*0=\"----=?_Pa\"; boundary*1=\"rt_1\"", "----=?_Part_1"},
        {"boundary*=utf-8''%3D%3Fabc%3F%3D", "=?abc?="},
    };
    for (const auto &c : cases) {
        const std::string top = alternative(c.declared, c.boundary);
        const std::string nested = "Content-Type: multipart/mixed; boundary=\"=?outer?=\"\n\n--=?outer?=\n" +
                                   top + "\n--=?outer?=--\n";
        for (const auto &message : {top, nested}) {
            auto import = eml::decode(message, "n", false).value();
            ASSERT_EQ(import.kind, eml::Import::Kind::email) << c.declared << " " << import.reason;
            EXPECT_EQ(import.html, "<p>html</p>") << c.declared;
            EXPECT_EQ(import.text, "plain") << c.declared;
        }
    }
}

// A character set followed by a comment once read as UTF-8, every other character U+FFFD. The
// label is the token outside RFC 822 comments, as Python's email package reads it, in a field as
// written and in one rewritten for the parser beside an encoded name.
TEST(EmlReader, ReadsTheCharsetOutsideComments) {
    struct Case {
        std::string charset;
        std::string body;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"ISO-8859-2 (Latin 2)", "\xb1\xb6", "ąś"},
        {"iso-8859-15(euro)", "\xa4", "€"},
        {"iso-8859-1 (=?utf-8?q?latin?=)", "caf\xe9", "café"},
        {"(c)iso-8859-1", "caf\xe9", "café"},
        {"(a (nested) b) iso-8859-1 (x \\) y)", "caf\xe9", "café"},
        {"\"iso-8859-1\" (x)", "caf\xe9", "café"},
        // Python reads no charset here, or one that names no set.
        {"(unclosed iso-8859-1", "caf\xe9", "caf\xEF\xBF\xBD"},
        {"iso(c)-8859-1", "caf\xe9", "caf\xEF\xBF\xBD"},
    };
    for (const auto &c : cases)
        for (std::string before : {"", "name=\"=?utf-8?q?n?=\"; "}) {
            const std::string message =
                "Content-Type: text/plain; " + before + "charset=" + c.charset + "\n\n" + c.body + "\n";
            auto import = eml::decode(message, "n", false).value();
            ASSERT_EQ(import.kind, eml::Import::Kind::email) << c.charset;
            EXPECT_EQ(import.text, c.text + "\n") << before << c.charset;
        }
}

TEST(EmlReader, WritesTheImportKeysInOrder) {
    auto email = eml::decode(ALTERNATIVE, "Latte", false).value();
    EXPECT_EQ(json_of(email).dump().substr(0, 40), R"({"kind":"email","name":"Latte","raw":"Fr)");
    std::vector<std::string> keys;
    const Json written = json_of(email);
    for (auto &[key, value] : written.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "raw", "html", "text", "newWindow"}));
    EXPECT_EQ(json_of(eml::Import::error("read")).dump(), R"({"kind":"error","reason":"read"})");
    // Without raw sources the key is left out, and a message without a body is refused.
    build_info::testing::ScopedDisable off("workspace.emlImport.rawSource");
    EXPECT_FALSE(json_of(eml::decode(ALTERNATIVE, "Latte", false).value()).contains("raw"));
    EXPECT_EQ(eml::decode("Content-Type: image/png\n\nx", "n", false).value().reason, "no-body");
}

TEST(EmlReader, RefusesWhatItCannotUse) {
    const std::string big_html = "Content-Type: text/html\n\n" + std::string(eml::BODY_LIMIT + 1, 'a');
    const std::string limit_html = "Content-Type: text/html\n\n" + std::string(eml::BODY_LIMIT, 'a');
    EXPECT_EQ(eml::decode(big_html, "n", false).value().reason, "too-large");
    EXPECT_EQ(eml::decode(limit_html, "n", false).value().html->size(), eml::BODY_LIMIT);
    for (std::string garbage : {"", "no header here\nat all\n"})
        EXPECT_EQ(eml::decode(garbage, "n", false).value().reason, "no-body") << garbage;
}

TEST(EmlReader, SurvivesHostileNesting) {
    // 10,000 nested multiparts: the parser stops nesting at its own cap and our walk keeps no
    // recursion, so this ends normally.
    std::string deep = "Content-Type: multipart/mixed; boundary=\"b0\"\n\n";
    const int levels = 10'000;
    for (int i = 1; i < levels; ++i)
        deep += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=\"b" +
                std::to_string(i) + "\"\n\n";
    deep += "--b" + std::to_string(levels - 1) + "\nContent-Type: text/plain\n\ndeep\n";
    auto import = eml::decode(deep, "deep", false).value();
    EXPECT_EQ(import.kind, eml::Import::Kind::email);
    EXPECT_FALSE(import.html);

    // Many boundary lines under many boundaries would keep the parser busy for minutes.
    std::string busy = "Content-Type: multipart/mixed; boundary=\"b0\"\n\n";
    for (int i = 1; i < 1000; ++i)
        busy += "--b" + std::to_string(i - 1) + "\nContent-Type: multipart/mixed; boundary=\"b" +
                std::to_string(i) + "\"\n\n";
    for (int i = 0; i < 100'000; ++i)
        busy += "--b999x\n";
    EXPECT_EQ(eml::decode(busy, "busy", false).error(), eml::TOO_MANY_PARTS);
}

TEST(EmlHeaders, KeepsOrderDecodesAndUnfolds) {
    const std::string message = crlf("received: from a\n\tby b\nsubject: =?ISO-8859-1?Q?Caf=E9?= au\n lait\n"
                                     "X-Custom:   spaced  \nx-empty:\nCONTENT-TYPE: text/plain\n"
                                     "list-unsubscribe: <mailto:u@example.com>\nmime-version: 1.0\n\n"
                                     "Body-Looking: not a header\n");
    auto headers = eml::read_headers(message);
    ASSERT_TRUE(headers);
    std::vector<eml::EmailHeader> expected = {
        {"Received", "from a\tby b"},   {"Subject", "Café au lait"},
        {"X-Custom", "spaced"},         {"x-empty", ""},
        {"Content-Type", "text/plain"}, {"List-Unsubscribe", "<mailto:u@example.com>"},
        {"MIME-Version", "1.0"},
    };
    EXPECT_EQ(*headers, expected);
    EXPECT_EQ(Json(expected[1]).dump(), R"({"name":"Subject","value":"Café au lait"})");
    EXPECT_FALSE(eml::read_headers(""));
    EXPECT_EQ(eml::email_headers("").error(), "Could not read email headers");
    EXPECT_EQ(eml::email_headers(std::string(eml::MESSAGE_LIMIT + 1, 'a')).error(), "Email is too large");
    EXPECT_EQ(eml::parse_eml_source(std::string(eml::MESSAGE_LIMIT + 1, 'a'), "n").error(),
              "Email is too large");
    for (auto key : {"workspace.emlImport.headers", "workspace.emlImport.rawSource"}) {
        build_info::testing::ScopedDisable off(key);
        EXPECT_EQ(eml::email_headers(message).error(), "Email import is disabled in this build") << key;
    }
    build_info::testing::ScopedDisable off("workspace.emlImport.fileOpen");
    EXPECT_EQ(eml::parse_eml_source(message, "n").error(), "Email import is disabled in this build");
}

TEST(EmlHeaders, ReadsEnvelopeLinesAndWholeEncodedWords) {
    const std::string REPLACED = "\xEF\xBF\xBD";
    auto headers =
        eml::email_headers("From - Mon Jan  1 00:00:00 2024\nSubject: =?utf-8?B?YmVmb3JlAGFmdGVy?=\n"
                           "X-Odd: =?x-no-such-set?Q?caf=E9?= =?utf-8?Q?_ok?=\n\nbody\n");
    ASSERT_TRUE(headers) << headers.error();
    EXPECT_EQ(*headers, (std::vector<eml::EmailHeader>{{"Subject", std::string("before\0after", 12)},
                                                       {"X-Odd", "caf" + REPLACED + " ok"}}));
}

TEST(EmlHeaders, ReadsBrokenHeadersAsOtherReadersDo) {
    struct Case {
        std::string name;
        std::string message;
        std::vector<eml::EmailHeader> headers;
    };
    const std::vector<Case> cases = {
        {"a character split across two encoded words",
         "Subject: =?utf-8?b?0LLQ?= =?utf-8?b?tdC9?=\n\nx",
         {{"Subject", "\xd0\xb2\xd0\xb5\xd0\xbd"}}},
        {"split across words of one set written in two cases",
         "X-Q: =?UTF-8?Q?=E2=82?=\t=?utf-8?q?=AC_ok?=\n\nx",
         {{"X-Q", "\xe2\x82\xac ok"}}},
        {"a raw NUL",
         std::string("Subject: a\0b\nTo: c\n\nx", 21),
         {{"Subject", std::string("a\0b", 3)}, {"To", "c"}}},
        {"lone CR line ends",
         "Subject: hi\rContent-Type: text/plain\r\rbody\rline2\r",
         {{"Subject", "hi"}, {"Content-Type", "text/plain"}}},
        {"latin-1", "Subject: =?latin-1?q?caf=e9?=\n\nx", {{"Subject", "caf\xc3\xa9"}}},
        {"UTF-16 words that each carry their own byte order mark",
         "Subject: =?utf-16?b?//5HAHIA/AA=?= =?utf-16?b?//7fAGUAIADlZSxnnoogAMYwrTC5MMgw?=\n\nx",
         {{"Subject", "Grüße 日本語 テキスト"}}},
        {"a UTF-16 text whose mark only the first word carries",
         "Subject: =?utf-16?b?//5HAHIA?= =?utf-16?b?/ADfAA==?=\n\nx",
         {{"Subject", "Grüß"}}},
        {"a character split across two labels of UTF-8",
         "Subject: =?UTF-8?b?0JLQ?= =?utf8?b?sNGI0LU=?=\n\nx",
         {{"Subject", "Ваше"}}},
        {"a character split across a Q word and a B word",
         "Subject: =?utf-8?q?=D0=92=D0?= =?utf-8?b?sNGI0LU=?=\n\nx",
         {{"Subject", "Ваше"}}},
        {"a character split into a word of a set without a converter",
         "Subject: =?utf-8?b?0JLQ?= =?x-no-such-set?b?sNGI0LU=?=\n\nx",
         {{"Subject", "Ваше"}}},
        {"a B word run into the next one",
         "Subject: =?utf-8?b?SGVsbG8=?utf-8?b?V29ybGQ=?=\n\nx",
         {{"Subject", "=?utf-8?b?SGVsbG8=?utf-8?b?V29ybGQ=?="}}},
        {"a broken word, then a word in the same run",
         "Subject: a =?a?b?x=?utf-8?q?ok?= b\n\nx",
         {{"Subject", "a =?a?b?x=?utf-8?q?ok?= b"}}},
        {"a broken word right after a word",
         "Subject: =?utf-8?q?a?==?a?b?x?y?= z\n\nx",
         {{"Subject", "a=?a?b?x?y?= z"}}},
        {"a word with no set named", "Subject: =??q?abc?=\n\nx", {{"Subject", "abc"}}},
        // A word of a set with shift states that its writer left shifted: the next word starts
        // in the first state, unless the first ended inside a character.
        {"an ISO-2022-JP word left shifted, then a word in ASCII",
         "Subject: =?iso-2022-jp?b?GyRCMCE=?= =?iso-2022-jp?q?abc?=\n\nx",
         {{"Subject", "亜abc"}}},
        {"a UTF-7 word left in base64, then a word in ASCII",
         "Subject: =?utf-7?b?K0FHRUFZZw==?= =?utf-7?q?abc?=\n\nx",
         {{"Subject", "ababc"}}},
        {"an ISO-2022-JP character split across two words",
         "Subject: =?iso-2022-jp?b?GyRCMA==?= =?ISO-2022-JP?b?IRsoQg==?=\n\nx",
         {{"Subject", "亜"}}},
        // Decoders that hold a letter until they see whether a mark follows it give it up as the
        // next word starts.
        {"Vietnamese words, each ending in a letter that could take a tone mark",
         "Subject: =?windows-1258?q?Vi=EA?= =?windows-1258?q?t_Nam?=\n\nx",
         {{"Subject", "Viêt Nam"}}},
        {"Hebrew words, each ending in a letter that could take a point",
         "Subject: =?windows-1255?q?=F9=EC?= =?windows-1255?b?5e0=?=\n\nx",
         {{"Subject", "שלום"}}},
        {"one set under two spellings",
         "Subject: =?iso-8859-2?q?=B1?= =?ISO_8859-2-x7?q?=B1?=\n\nx",
         {{"Subject", "ąą"}}},
    };
    for (const auto &c : cases) {
        auto headers = eml::email_headers(c.message);
        ASSERT_TRUE(headers) << c.name << " " << headers.error();
        EXPECT_EQ(*headers, c.headers) << c.name;
    }
    // A decoder that met a byte order mark keeps that order: a later field, or the next message,
    // reads its unmarked words as it would alone.
    const std::string unmarked = "X-B: =?utf-16?b?AEgAaQ==?=\n\n";
    auto alone = eml::email_headers(unmarked);
    ASSERT_TRUE(alone);
    for (int round = 0; round < 2; ++round) {
        auto after_mark =
            eml::email_headers("X-A: =?utf-16?b?/v8ARw==?= =?utf-32?b?AAD+/wAAAEc=?=\n" + unmarked);
        ASSERT_TRUE(after_mark);
        EXPECT_EQ(after_mark->at(0).value, "GG");
        EXPECT_EQ(after_mark->at(1).value, alone->at(0).value);
    }
    // Words of different sets are converted apart, and the blank between them still goes.
    auto mixed = eml::email_headers("Subject: =?iso-8859-1?q?caf=e9?= =?utf-8?q?_cr=C3=A8me?=\n\n");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->at(0).value, "caf\xc3\xa9 cr\xc3\xa8me");
}

// Words whose text holds a "?" are no words: a run of "=?a?b?x" closed once at the end stays as
// written instead of reading as one empty word.
TEST(EmlHeaders, KeepsMalformedWordsAsWritten) {
    std::string value;
    while (value.size() < 20'000)
        value += "=?a?b?x";
    value += "?=";
    auto headers = eml::email_headers("Subject: " + value + "\nX-Other: " + value + " =?utf-8?q?ok?=\n\n");
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (std::vector<eml::EmailHeader>{{"Subject", value}, {"X-Other", value + " ok"}}));
}

// A header holding a megabyte of "=?" that never close once made every "=?" search the rest of
// the value, in our reader and in the library's, for hours at the size a message may have. Both
// the header list and the import now read it in one pass, as they read plain text.
TEST(EmlHeaders, ReadsHeadersFullOfUnclosedEncodedWords) {
    for (std::string unit : {"=?a?q?x", "=?", "=?a?q?x ", "\xe9=?utf-8?b"}) {
        std::string value;
        while (value.size() < 2'000'000)
            value += unit;
        const std::string message =
            "Subject: " + value + "\nDate: " + value +
            "\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
            "Subject: " +
            value + "\n\ninner\n--b\nContent-Type: text/plain\n\nbody\n--b--\n";
        auto headers = eml::email_headers(message);
        ASSERT_TRUE(headers) << unit;
        ASSERT_EQ(headers->size(), 3u) << unit;
        if (support::is_utf8(value))
            EXPECT_EQ(headers->at(0).value, support::trim_blanks(value)) << unit;
        auto import = eml::decode(message, "n", false).value();
        ASSERT_EQ(import.kind, eml::Import::Kind::email) << unit << " " << import.reason;
        EXPECT_EQ(import.text, "body") << unit;
    }
}

// Encoded words that cycle through a few character sets once opened a converter each, and the C
// library loaded a conversion module for nearly every one: a megabyte took minutes, in the header
// list and, through the fields of parts and attached messages, in the import. The bound only
// catches that; either road takes well under a second.
TEST(EmlHeaders, ReadsWordsThatCycleThroughCharacterSets) {
    const std::string unit =
        "=?iso-8859-2?q?=B1?= =?ISO-8859-5?q?=B0?= =?iso-8859-7?b?4Q==?= =?koi8-r?q?=C1?= ";
    std::string words, read;
    while (words.size() < 1'000'000) {
        words += unit;
        read += "ąАαа";
    }
    const auto started = std::chrono::steady_clock::now();
    auto headers = eml::email_headers("Subject: " + words + "\nContent-Description: " + words + "\n\n");
    ASSERT_TRUE(headers);
    EXPECT_EQ(*headers, (std::vector<eml::EmailHeader>{{"Subject", read}, {"Content-Description", read}}));

    // Every field of the parts but those that shape the bodies reaches the parser by name only;
    // a Content-Type or Content-Disposition with words in it keeps its type, character set and
    // boundary.
    const std::string message = "Subject: " + words + "\nContent-Type: multipart/mixed; name=\"" + words +
                                "\"; boundary=\"b\"\n\n--b\nContent-Type: text/plain; name=\"" + words +
                                "\";\n charset=iso-8859-2\nContent-Description: " + words +
                                "\nContent-Disposition: inline; filename=\"" + words +
                                "\"\nContent-Transfer-Encoding: quoted-printable\n\n=B1\n--b\n"
                                "Content-Type: message/rfc822\n\nSubject: " +
                                words + "\nContent-Type: text/html\n\n<p>inner</p>\n--b--\n";
    auto import = eml::decode(message, "n", false).value();
    ASSERT_EQ(import.kind, eml::Import::Kind::email) << import.reason;
    EXPECT_EQ(import.text, "ą");
    EXPECT_FALSE(import.html);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// Labels once reached GMime, which copies each onto the stack: one of megabytes, in an encoded
// word, a body's character set or a parameter of the fields that shape the bodies, ended the
// process. A label longer than any real one, or that is no name, now reads as an unknown one.
TEST(EmlHeaders, ReadsLabelsOfAnyLengthOrSpelling) {
    const std::string REPLACED = "\xEF\xBF\xBD";
    const std::string huge(9'000'000, 'a');
    struct Case {
        std::string name;
        std::string label;
        std::string read;
    };
    // GMime reads "iso-8859-1-" and anything after it as ISO-8859-1.
    const std::vector<Case> cases = {
        {"nine megabytes", huge, "caf" + REPLACED},
        {"longer than any real label", "iso-8859-1-" + std::string(100, 'x'), "caf" + REPLACED},
        {"as long as real labels get", "iso-8859-1-" + std::string(29, 'x'), "café"},
        {"a blank inside", "iso-8859-1 x", "caf" + REPLACED},
        {"a control character inside", "iso-8859-1\x01", "caf" + REPLACED},
        {"blanks around", " iso-8859-1\t", "café"},
    };
    for (const auto &c : cases) {
        auto headers = eml::email_headers("Subject: =?" + c.label + "?q?caf=E9?=\n\n");
        ASSERT_TRUE(headers) << c.name;
        EXPECT_EQ(*headers, (std::vector<eml::EmailHeader>{{"Subject", c.read}})) << c.name;
    }

    struct Body {
        std::string name;
        std::string fields;
        std::optional<std::string> text;
    };
    const std::vector<Body> bodies = {
        {"a body's character set", "Content-Type: text/plain; charset=\"" + huge + "\"", "caf" + REPLACED},
        {"an extended parameter", "Content-Type: text/plain; charset=latin1; name*=" + huge + "''x", "café"},
        {"an extended character set", "Content-Type: text/plain; charset*=" + huge + "''latin1", "café"},
        {"an encoded name", "Content-Type: text/plain; charset=latin1; name=\"=?" + huge + "?q?x?=\"",
         "café"},
        {"an encoded file name",
         "Content-Type: text/plain; charset=latin1\nContent-Disposition: inline; filename=\"=?" + huge +
             "?q?x?=\"",
         "café"},
        {"an extended file name",
         "Content-Type: text/plain; charset=latin1\nContent-Disposition: inline; filename*=" + huge + "''x",
         "café"},
        // A boundary is taken byte for byte, never decoded: this one starts no line of the message.
        {"an encoded boundary", "Content-Type: multipart/mixed; boundary=\"=?" + huge + "?q?b?=\"",
         std::nullopt},
    };
    for (const auto &b : bodies) {
        const std::string message = b.fields + "\n\ncaf\xE9";
        auto import = eml::parse_eml_source(message, "n");
        ASSERT_TRUE(import) << b.name;
        ASSERT_EQ(import->kind, eml::Import::Kind::email) << b.name << " " << import->reason;
        EXPECT_EQ(import->text, b.text) << b.name;
    }
}

// Converters were kept by the spelling of their label, at most 256 of them: past that every word
// closed and opened converters, and the C library unloaded and loaded a conversion module each
// time (a megabyte of code pages under two spellings each, "cp850" and "windows-850", took twenty
// seconds). Every spelling of a set shares one converter now ("iso-8859-2-x1", "iso-8859-2-x2"...
// all name ISO-8859-2), and past the bound a new label closes none in use. The bound only catches
// that.
TEST(EmlHeaders, ReadsManySpellingsOfManySetsThroughConvertersKeptOpen) {
    // The code pages the C library converts, each under two spellings.
    std::string unit;
    for (int page = 1; page <= 1400; ++page)
        for (std::string prefix : {"cp", "ibm"}) {
            const std::string name = prefix + std::to_string(page);
            iconv_t known = iconv_open("UTF-8", name.c_str());
            if (known == reinterpret_cast<iconv_t>(-1))
                continue;
            iconv_close(known);
            const std::string other = (prefix == "cp" ? "windows-" : "IBM-") + std::to_string(page);
            unit += "=?" + name + "?q?a?= =?" + other + "?q?a?= x ";
        }
    std::string words;
    while (words.size() < 2'000'000)
        words += unit;
    std::string spellings, read;
    for (int i = 1; i <= 281; ++i) {
        spellings += "=?iso-8859-2-x" + std::to_string(i) + "?q?=B1?= =?ISO-8859-5?q?=B0?= x ";
        read += "ąА x ";
    }
    const auto started = std::chrono::steady_clock::now();
    auto headers = eml::email_headers("Subject: " + words + "\nX-Spellings: " + spellings + "\n\n");
    ASSERT_TRUE(headers);
    EXPECT_EQ(headers->at(1).value, support::trim_blanks(read));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// GMime keeps every label it is asked about in a table that never shrinks: hundreds of thousands
// of new labels grew the core by tens of megabytes per message, for the life of the process.
// Labels are resolved through bounded tables now. The bound is generous: it catches the growth,
// not the allocator's noise.
TEST(EmlHeaders, MemoryStaysFlatHoweverManyLabelsArrive) {
    auto message = [](int round) {
        std::string subject;
        for (int i = 0; i < 100'000; ++i) {
            const std::string n = std::to_string(round) + "-" + std::to_string(i);
            subject += i % 2 ? "=?x-" + n + "?q?a?= " : "=?iso-8859-2-x" + n + "?q?a?= ";
        }
        return "Subject: " + subject + "\n\n";
    };
    ASSERT_TRUE(eml::email_headers(message(0)));
    const std::size_t before = resident_bytes();
    for (int round = 1; round <= 3; ++round)
        ASSERT_TRUE(eml::email_headers(message(round)));
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + 16'000'000) << before << " -> " << after;
}

// Decoders of UCS-4 make values past U+10FFFF (GMime reads "ISO-10646/UCS2" as UCS-4): the header
// list once failed whole when it was written as JSON. Every value is valid UTF-8, with U+FFFD
// where a decoder made none.
TEST(EmlHeaders, AnswersValidUtf8WhateverADecoderMakes) {
    auto headers = eml::email_headers("Subject: =?ISO-10646/UCS2?B?AEgA6Q==?=\n"
                                      "X-A: =?UCS-4?B?AEgA6QAAAEg=?=\nX-B: ok\n\n");
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 3u);
    for (const auto &header : *headers)
        EXPECT_TRUE(support::is_utf8(header.value)) << header.name;
    EXPECT_TRUE(headers->at(1).value.ends_with("H"));
    EXPECT_EQ(headers->at(2).value, "ok");
    EXPECT_NO_THROW((void)Json(*headers).dump());
    auto import = eml::decode("Content-Type: text/plain; charset=ucs-4\nContent-Transfer-Encoding: base64\n\n"
                              "AEgA6QAAAEg=\n",
                              "n", false)
                      .value();
    ASSERT_TRUE(import.text);
    EXPECT_TRUE(support::is_utf8(*import.text));
}

// A decoder that learnt a byte order from a mark keeps it through a reset, under every name of its
// set ("csUnicode" is one of UNICODE's), and a set with shift states keeps its last shift until
// reset: no message may leave such state to the next. Each reads as it reads alone, after any
// other.
TEST(EmlHeaders, ReadsEachMessageAsIfItCameFirst) {
    const std::vector<std::string> messages = {
        "Subject: =?csUnicode?b?//5HAHIA/ADfAGUA?=\n\n", // a little-endian mark
        "Subject: =?csUnicode?b?/v8ARwBy?=\n\n",         // a big-endian one
        "Subject: =?unicode?b?/v8ARwBy?= =?UTF-16?b?/v8ARwBy?= =?utf-32?b?AAD+/wAAAEc=?=\n\n",
        "Subject: =?csUnicode?b?AEcAcg==?= =?utf-16?b?AEcAcg==?=\n\n", // no mark
        "Subject: =?iso-2022-jp?b?GyRCMCE=?=\n\n",                     // left shifted
        "Content-Type: text/plain; charset=csUnicode\nContent-Transfer-Encoding: base64\n\n"
        "//5HAHIA/ADfAGUA\n",
        "Content-Type: text/plain; charset=csUnicode\nContent-Transfer-Encoding: base64\n\n/v8ARwBy\n",
    };
    auto read = [](const std::string &message) {
        std::string text;
        for (const auto &header : eml::email_headers(message).value_or(std::vector<eml::EmailHeader>{}))
            text += header.value + "|";
        return text + eml::decode(message, "n", false).value().text.value_or("");
    };
    std::vector<std::string> alone;
    for (const auto &message : messages)
        alone.push_back(read(message));
    EXPECT_EQ(alone[0], "Grüße|");
    EXPECT_EQ(alone[1], "Gr|");
    EXPECT_EQ(alone[4], "亜|");
    EXPECT_TRUE(alone[5].ends_with("|Grüße")) << alone[5];
    for (std::size_t earlier = 0; earlier < messages.size(); ++earlier)
        for (std::size_t later = 0; later < messages.size(); ++later) {
            read(messages[earlier]);
            EXPECT_EQ(read(messages[later]), alone[later]) << later << " after " << earlier;
        }
}

TEST(EmlFiles, ReadsUpToTheLimitAndNamesTheMessage) {
    TempDir dir;
    const std::string head = "Content-Type: application/octet-stream\n\n";
    std::string body(eml::MESSAGE_LIMIT - head.size(), 'A');
    dir.write("exact.eml", head + body);
    dir.write("over.eml", head + body + "A");
    dir.write("  .eml", "Subject: x\n\nhi\n");
    dir.write("Letter.final.EML", "Subject: x\n\nhi\n");
    dir.mkdir("folder.eml");

    auto exact = eml::read_email(dir / "exact.eml", false);
    EXPECT_EQ(exact.kind, eml::Import::Kind::email) << exact.reason;
    EXPECT_EQ(exact.raw->size(), eml::MESSAGE_LIMIT);
    EXPECT_EQ(eml::read_email(dir / "over.eml", false).reason, "too-large");
    EXPECT_EQ(eml::read_email(dir / "  .eml", false).name, "Email");
    EXPECT_EQ(eml::read_email(dir / "Letter.final.EML", true).name, "Letter.final");
    EXPECT_EQ(eml::read_email(dir / "folder.eml", false).reason, "read");
    EXPECT_EQ(eml::read_email(dir / "missing.eml", false).reason, "read");
}

// A message larger than the caller's stack has room for is parsed on a stack mapped for it. In a
// process whose address space has no room left for that stack, the parse never runs: the command
// fails and says why, and the file is refused as unreadable with the cause on standard error;
// neither reads as a message without a body. Run in a child of this executable, limited to room
// for the message's copies and a few megabytes, less than any parse stack of a message this size.
TEST(EmlFiles, AParseThatCannotRunIsAFailureThatSaysWhy) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer maps memory of its own that no address-space limit leaves room for";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string message = "Content-Type: text/plain\n\n" + std::string(8'000'000, 'a') + "\n";
    dir.write("large.eml", message);
    auto read_under_limit = [&] {
        ASSERT_TRUE(eml::read_headers("Subject: x\n\n")); // the module and GMime load first
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
        // The file's bytes and the reader's copy of them, and some to spare.
        limit.rlim_cur = address_space() + 2 * message.size() + 8'000'000;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
        auto kind = [](const eml::Import &import) {
            return import.kind == eml::Import::Kind::email ? "an email" : "an error import " + import.reason;
        };
        auto parsed = eml::parse_eml_source(message, "n");
        std::fprintf(stderr, "command: %s\n", parsed ? kind(*parsed).c_str() : parsed.error().c_str());
        std::fprintf(stderr, "file: %s\n", kind(eml::read_email(dir / "large.eml", false)).c_str());
        std::fflush(stderr);
        std::_Exit(0);
    };
    EXPECT_EXIT(read_under_limit(), testing::ExitedWithCode(0),
                "command: Could not read email: no room for the parser's stack of [0-9]+ MiB \\([^)]+\\)\n"
                "Could not read email: no room for the parser's stack of [0-9]+ MiB \\([^)]+\\) "
                "\\([^)]*large.eml\\)\n"
                "file: an error import read\n");
}

namespace {

// A digest of Russian messages in KOI8-R, sent as 8-bit text (each letter a byte of 0xC0 and up,
// which the source's text reads as a replacement character of three bytes), to `size` bytes.
fs::path koi8_digest(const TempDir &dir, std::string_view name, std::size_t size) {
    std::string message = "--d\r\n\r\nFrom: a@example.ru\r\nSubject: news\r\nContent-Type: text/plain; "
                          "charset=koi8-r\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    for (int line = 0; line < 60; ++line) {
        for (int word = 0; word < 10; ++word)
            message += std::string("\xF0\xD2\xC9\xD7\xC5\xD4 \xCB\xC1\xCB ").substr(word % 2 * 7, 7);
        message += "\r\n";
    }
    return dir.write_repeated(name, "Subject: digest\r\nContent-Type: multipart/digest; boundary=d\r\n\r\n",
                              message, "--d--\r\n", size);
}

} // namespace

// An answer near its limit costs about what it weighs: a 31 MiB digest in KOI8-R sent as 8-bit
// text and a field of 31 MiB of 8-bit bytes, both answers of 80 to 95 MB, are read and answered as
// the interface receives them by every road, in a process that never holds 500 MB. Run in a child
// of this executable, which holds nothing else.
TEST(EmlFiles, AnAnswerNearItsLimitIsBuiltWithinItsMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer keeps what is freed resident";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    constexpr std::size_t SIZE = 31 << 20;
    const std::vector<fs::path> messages = {koi8_digest(dir, "digest.eml", SIZE),
                                            dir.write_repeated("field.eml", "Subject: ", "\xE9",
                                                               "\r\nContent-Type: text/plain\r\n\r\nhi\r\n",
                                                               SIZE)};
    auto read_all = [&] {
        // Each answer is written as the interface receives it, and let go.
        auto said = [](const char *road, std::string_view outcome, support::Json answer) {
            (void)support::dump(answer);
            std::fprintf(stderr, "%s %s\n", road, std::string(outcome).c_str());
        };
        for (const auto &path : messages) {
            std::vector<eml::Import> imports;
            imports.push_back(eml::read_email(path, false));
            const std::string outcome =
                imports[0].kind == eml::Import::Kind::email ? "read" : imports[0].reason;
            said("file", outcome, eml::imports_json(std::move(imports)));
        }
        std::string source(fs::file_size(messages[1]), '\0');
        std::ifstream(messages[1], std::ios::binary)
            .read(source.data(), static_cast<std::streamsize>(source.size()));
        if (auto parsed = eml::parse_eml_source(source, "field"))
            said("source", parsed->kind == eml::Import::Kind::email ? "read" : parsed->reason,
                 Json(std::move(*parsed)));
        else
            said("source", parsed.error(), Json());
        if (auto headers = eml::email_headers(source))
            said("headers", "read", Json(std::move(*headers)));
        else
            said("headers", headers.error(), Json());
        const std::uint64_t peak = status_bytes("VmHWM");
        std::fprintf(stderr, "peak %s\n", peak < 500'000'000 ? "under 500 MB" : std::to_string(peak).c_str());
        std::fflush(stderr);
        std::_Exit(0);
    };
    EXPECT_EXIT(read_all(), testing::ExitedWithCode(0),
                "file read\nfile read\nsource read\nheaders read\npeak under 500 MB\n");
}

namespace {

class EmlWindows : public ::testing::Test {
protected:
    EmlWindows() {
        app.manage(std::make_shared<eml::EmailImports>());
        app.manage(std::make_shared<project::StandaloneFiles>());
        app.on_window_event([this](shell::WindowEvent &event) {
            if (event.kind == shell::WindowEvent::Kind::DragDrop) {
                eml::handle_drop(app, event);
                later_drop_paths = event.paths; // what the image import would see next
                return;
            }
            eml::handle_window(app, event);
        });
        open("main");
    }
    ~EmlWindows() override { build_info::testing::restore_all(); }

    void open(const std::string &label) {
        shell::WindowConfig config = context::main_window();
        config.label = label;
        ASSERT_TRUE(app.create_window(config));
    }
    std::vector<std::string> eml_windows() const {
        std::vector<std::string> labels;
        for (const auto &label : app.window_labels())
            if (window_labels::is_eml_window(label))
                labels.push_back(label);
        return labels;
    }
    Json take(const std::string &label) {
        auto taken = eml::take_eml_imports(app, label, app.state<eml::EmailImports>());
        return taken ? eml::imports_json(std::move(*taken)) : Json(taken.error());
    }
    // Runs main-thread work until `done`, for imports read on the blocking pool.
    void settle(const std::function<bool()> &done) { ASSERT_TRUE(app.pump_until(done)); }

    TempDir data;
    ScopedDataHome home{data.path()};
    TempDir files;
    shell::HeadlessApp app;
    std::vector<fs::path> later_drop_paths;
};

} // namespace

TEST_F(EmlWindows, ADropIsImportedIntoTheWindowAndLeftForTheImageImport) {
    const auto message = files.write("A.EML", ALTERNATIVE);
    const auto picture = files.write("b.png", "png");
    app.simulate_drop("main", shell::DragDropKind::Drop, {message, picture});
    EXPECT_EQ(later_drop_paths, (std::vector<fs::path>{message, picture}));
    settle([&] { return !app.events_named(eml::IMPORTS_EVENT).empty(); });
    EXPECT_EQ(app.events_named(eml::IMPORTS_EVENT)[0].target, "main");
    auto imports = take("main");
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0]["name"], "A");
    EXPECT_EQ(imports[0]["newWindow"], false);
    EXPECT_EQ(take("main"), Json::array());
    // Entering and leaving import nothing.
    app.simulate_drop("main", shell::DragDropKind::Enter, {message});
    app.run_pending();
    EXPECT_EQ(take("main"), Json::array());
}

TEST_F(EmlWindows, AFileOpenedFromTheDesktopGetsAWindowOfItsOwn) {
    const auto message = files.write("Hello.eml", ALTERNATIVE);
    eml::dispatch(app, std::nullopt,
                  eml::opened_paths({"https://example.com/y.eml", "file://" + message.string()}));
    settle([&] { return eml_windows().size() == 1; });
    auto imports = take(eml_windows()[0]);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0]["newWindow"], true);
    EXPECT_EQ(imports[0]["name"], "Hello");
    EXPECT_TRUE(app.events_named(eml::IMPORTS_EVENT).empty());
}

TEST_F(EmlWindows, TheTwentyFifthWindowIsRefusedToMain) {
    for (int i = 0; i < eml::WINDOW_LIMIT; ++i)
        open(window_labels::new_label(window_labels::EML_WINDOW));
    const auto message = files.write("x.eml", ALTERNATIVE);
    eml::dispatch(app, std::nullopt, {message});
    settle([&] { return !app.events_named(eml::IMPORTS_EVENT).empty(); });
    EXPECT_EQ(eml_windows().size(), std::size_t(eml::WINDOW_LIMIT));
    EXPECT_EQ(take("main"), Json::parse(R"([{"kind":"error","reason":"window-limit"}])"));
}

TEST_F(EmlWindows, AFailedWindowLeavesNoQueue) {
    app.fail_next_create("no display");
    testing::internal::CaptureStderr();
    // Files arrive in order: once the second has its window, the first has been dealt with.
    eml::dispatch(app, std::nullopt, {files.write("x.eml", ALTERNATIVE), files.write("y.eml", ALTERNATIVE)});
    settle([&] { return eml_windows().size() == 1; });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not open an email window: no display\n");
    auto windows = app.state<eml::EmailImports>().windows.lock();
    EXPECT_EQ((*windows)->queues.size(), 1u);
    EXPECT_TRUE((*windows)->queues.contains(eml_windows()[0]));
}

// An answer carries the queued imports in order while it stays within the answer limit (the first
// always), and the page hears again of what is left. A queue holds what two answers carry: a
// message past it is refused ("too-large") in its place, so that a page busy elsewhere cannot make
// the queue grow without end.
TEST_F(EmlWindows, ATakeAnswersWithinTheLimitAndThePageComesBackForTheRest) {
    constexpr std::uint64_t ANSWER = 10'000; // three of these imports of 2,900 bytes, not four
    eml::testing::ScopedLimits limits(eml::SECTION_FIELD_LIMIT, eml::PARSE_LIMIT, UINT64_MAX, ANSWER);
    std::vector<fs::path> paths;
    for (char c = 'a'; c < 'i'; ++c)
        paths.push_back(
            files.write(std::string(1, c) + ".eml", "Content-Type: text/plain\n\n" + std::string(1'400, c)));
    app.simulate_drop("main", shell::DragDropKind::Drop, paths);
    settle([&] { return app.events_named(eml::IMPORTS_EVENT).size() == paths.size(); });
    std::vector<std::string> taken;      // names, or reasons, in the order answered
    std::vector<std::size_t> per_answer; // imports in each answer
    for (;;) {
        const auto heard = app.events_named(eml::IMPORTS_EVENT).size();
        const Json answer = take("main");
        ASSERT_TRUE(answer.is_array()) << answer;
        EXPECT_LE(support::dump(answer).size(), ANSWER);
        for (const auto &import : answer)
            taken.push_back(import.value("name", import.value("reason", "")));
        per_answer.push_back(answer.size());
        app.run_pending();
        const bool left = app.state<eml::EmailImports>().windows.lock().value()->queues.contains("main");
        // Told again of what is left, once the answer is given; not told of nothing.
        EXPECT_EQ(app.events_named(eml::IMPORTS_EVENT).size(), heard + (left ? 1 : 0));
        if (!left || per_answer.size() > paths.size())
            break;
    }
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "too-large", "too-large"}));
    EXPECT_EQ(per_answer, (std::vector<std::size_t>{3, 5}));
    EXPECT_EQ(take("main"), Json::array());
}

TEST_F(EmlWindows, WindowRulesOfTheCommands) {
    open("tools-window-5b0c36e4-2f3b-4b8e-9a57-2d8f7a1a0c11");
    EXPECT_EQ(take("tools-window-5b0c36e4-2f3b-4b8e-9a57-2d8f7a1a0c11"),
              "Email import is disabled in this window");
    EXPECT_EQ(take("eml-window-nope"), "Email import is disabled in this window");
    EXPECT_EQ(take("detached-tab-5b0c36e4-2f3b-4b8e-9a57-2d8f7a1a0c11"), Json::array());
    {
        build_info::testing::ScopedDisable off("workspace.emlImport.windowDrop");
        EXPECT_EQ(take("detached-tab-5b0c36e4-2f3b-4b8e-9a57-2d8f7a1a0c11"),
                  "Email import is disabled in this window");
    }
    EXPECT_EQ(eml::close_eml_window(app, "main").error(), "This is not an email import window");
    app.state<eml::EmailImports>().windows.poison_for_test();
    EXPECT_EQ(take("main"), "Email import is unavailable");
}

TEST_F(EmlWindows, TheCloseHandshake) {
    const std::string quiet = window_labels::new_label(window_labels::EML_WINDOW);
    const std::string loaded = window_labels::new_label(window_labels::EML_WINDOW);
    open(quiet);
    open(loaded);
    // A page that never took its imports closes at once, without an event.
    app.simulate_close_button(quiet);
    EXPECT_FALSE(app.has_window(quiet));

    take(loaded);
    const fs::path recovery = untitled::recovery_file(app, loaded).value();
    ASSERT_TRUE(untitled::retain_untitled_session(app, loaded,
                                                  untitled::UntitledSession{{{"untitled://1", "x"}}, {}}));
    ASSERT_TRUE(fs::exists(recovery));
    app.simulate_close_button(loaded);
    EXPECT_TRUE(app.has_window(loaded));
    ASSERT_EQ(app.events_named(eml::CLOSE_EVENT).size(), 1u);
    EXPECT_EQ(app.events_named(eml::CLOSE_EVENT)[0].target, loaded);

    ASSERT_TRUE(eml::close_eml_window(app, loaded));
    EXPECT_FALSE(fs::exists(recovery));
    app.run_pending();
    EXPECT_FALSE(app.has_window(loaded));
    EXPECT_EQ(app.events_named(eml::CLOSE_EVENT).size(), 1u);
    auto windows = app.state<eml::EmailImports>().windows.lock();
    EXPECT_FALSE((*windows)->listening.contains(loaded));
}

TEST_F(EmlWindows, StartUpRestoresWindowsThatLeftUntitledWork) {
    const auto folder = untitled::directory(app).value();
    std::vector<std::string> labels;
    for (int i = 0; i < 3; ++i) {
        labels.push_back(window_labels::new_label(window_labels::EML_WINDOW));
        write_file(folder / ("untitled-" + labels.back() + ".json"), R"({"drafts":{}})");
    }
    write_file(folder / "untitled-project-window-5b0c36e4-2f3b-4b8e-9a57-2d8f7a1a0c11.json", "{}");
    eml::restore(app);
    auto restored = eml_windows();
    std::sort(restored.begin(), restored.end());
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(restored, labels);
    EXPECT_EQ(app.window_labels().size(), 4u);
}
