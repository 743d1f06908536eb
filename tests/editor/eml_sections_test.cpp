// Labels in the sections GMime reads as header sections, whatever the core takes them for: the
// parts of a digest (attached messages unless they say otherwise), attached messages and
// multiparts whose types are written with comments or blanks, and sections whose first line is no
// field to the core. GMime reads their encoded words and RFC 2231 parameters itself: once it
// copied each label onto the stack (a label of megabytes ended the process) and kept every label
// in a table that never shrinks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <iconv.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "editor/eml.h"
#include "support/resident_memory.h"

namespace {

// A message built around a header section of the shape, holding the fields given.
struct Shape {
    std::string name;
    std::function<std::string(const std::string &fields)> message;
};

std::string digest(const std::string &type, const std::string &part_fields, const std::string &fields) {
    return "Content-Type: " + type + "; boundary=d\n\n--d\n" + part_fields + "\n" + fields +
           "\ninner\n--d--\n";
}

std::string attached(const std::string &type, const std::string &fields) {
    return "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: " + type + "\n\n" + fields +
           "\ninner\n--b--\n";
}

std::string multipart(const std::string &type, const std::string &fields) {
    return "Content-Type: " + type + "; boundary=b\n\n--b\n" + fields + "\ninner\n--b--\n";
}

const std::vector<Shape> SHAPES = {
    {"a digest part without a type", [](auto &f) { return digest("multipart/digest", "", f); }},
    {"a digest part with an empty type",
     [](auto &f) { return digest("multipart/digest", "Content-Type:\n", f); }},
    {"a digest part with only a character set",
     [](auto &f) { return digest("multipart/digest", "Content-Type: ; charset=x\n", f); }},
    {"a digest part with only a disposition",
     [](auto &f) { return digest("multipart/digest", "Content-Disposition: inline\n", f); }},
    {"a digest written in capitals", [](auto &f) { return digest("Multipart/DIGEST", "", f); }},
    {"message/rfc822 (c)", [](auto &f) { return attached("message/rfc822 (c)", f); }},
    {"message / rfc822", [](auto &f) { return attached("message / rfc822", f); }},
    {"(c)message/rfc822", [](auto &f) { return attached("(c)message/rfc822", f); }},
    {"message/ rfc822", [](auto &f) { return attached("message/ rfc822", f); }},
    {"message/(c)rfc822", [](auto &f) { return attached("message/(c)rfc822", f); }},
    {"multipart /mixed", [](auto &f) { return multipart("multipart /mixed", f); }},
    {"(c)multipart/mixed", [](auto &f) { return multipart("(c)multipart/mixed", f); }},
    {"multipart<TAB>/<TAB>mixed", [](auto &f) { return multipart("multipart\t/\tmixed", f); }},
    {"a first line >From", [](auto &f) { return ">From x\n" + f + "\nbody\n"; }},
    {"a first field name with an 8-bit byte", [](auto &f) { return "X-\xe9t\xe9: y\n" + f + "\nbody\n"; }},
};

// Where the shape stands: the message itself, a part of it, or a message attached to it.
struct Placement {
    std::string name;
    std::function<std::string(const std::string &message)> place;
};

const std::string OUTER_TEXT = "\n--outer\nContent-Type: text/plain\n\nouter\n--outer--\n";

const std::vector<Placement> PLACEMENTS = {
    {"at the top", [](auto &m) { return m; }},
    {"in a part",
     [](auto &m) { return "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n" + m + OUTER_TEXT; }},
    {"in an attached message",
     [](auto &m) {
         return "Content-Type: multipart/mixed; boundary=outer\n\n--outer\nContent-Type: message/rfc822\n\n" +
                m + OUTER_TEXT;
     }},
};

// A label in each form GMime reads: an encoded word in an unstructured field and in a parameter,
// and an RFC 2231 value.
std::string fields_with(const std::string &label) {
    return "Subject: =?" + label + "?q?x?=\nContent-Type: text/plain; name=\"=?" + label +
           "?q?x?=\"; title*=" + label + "''x\n";
}

// The call, on a thread whose stack (256 KiB) is smaller than the labels of these messages: a
// label copied onto the reader's stack overruns it, as a larger one overruns the stack of any
// thread the application reads messages on.
eml::Import decode_on_small_stack(const std::string &message) {
    struct Call {
        const std::string *message;
        eml::Import import;
    } call{&message, {}};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 256 * 1024);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void *argument) -> void * {
            auto *call = static_cast<Call *>(argument);
            auto decoded = eml::decode(*call->message, "n", false);
            call->import = decoded ? *decoded : eml::Import::error(decoded.error());
            return nullptr;
        },
        &call);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(started, 0);
    if (started == 0)
        pthread_join(thread, nullptr);
    return call.import;
}

} // namespace

TEST(EmlSections, ReadsLabelsLargerThanTheStackInEverySectionTheParserReads) {
    const std::string label(512 * 1024, 'a');
    for (const auto &shape : SHAPES)
        for (const auto &placement : PLACEMENTS) {
            const auto import = decode_on_small_stack(placement.place(shape.message(fields_with(label))));
            EXPECT_EQ(import.kind, eml::Import::Kind::email) << shape.name << ", " << placement.name;
            if (&placement != &PLACEMENTS.front())
                EXPECT_TRUE(import.text) << shape.name << ", " << placement.name;
        }
}

// What a message may hold: a label of 9 MB in a section at the top, one of 30 MB a level down,
// read through the command on the thread that calls it.
TEST(EmlSections, ReadsLabelsOfTheSizeAMessageMayHold) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitized debug build reads a header value of 30 MB for longer than a test may take; the
    // labels larger than the stack above are what shows an overrun there.
    GTEST_SKIP() << "labels of tens of megabytes are read only outside AddressSanitizer";
#endif
    struct Case {
        std::string name;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"9 MB in a digest part at the top",
         SHAPES[0].message("Subject: =?" + std::string(9'000'000, 'a') + "?q?x?=\n")},
        {"30 MB in an attached message of a part",
         PLACEMENTS[1].place(SHAPES[9].message(
             "Content-Type: text/plain; title*=" + std::string(30'000'000, 'a') + "''x\n"))},
    };
    for (const auto &c : cases) {
        ASSERT_LE(c.message.size(), eml::MESSAGE_LIMIT) << c.name;
        auto import = eml::parse_eml_source(c.message, "n");
        ASSERT_TRUE(import) << c.name;
        EXPECT_EQ(import->kind, eml::Import::Kind::email) << c.name;
    }
}

// Each message brings 200,000 labels never seen before, spread over every shape: GMime's table of
// names grew by megabytes per message, for the life of the process. The bound catches that growth,
// not the allocator's noise.
TEST(EmlSections, MemoryStaysFlatHoweverManyLabelsTheParserReads) {
    auto message = [](int round) {
        constexpr int LABELS = 200'000;
        const int per_shape = LABELS / static_cast<int>(SHAPES.size()) + 1;
        std::string out = "Content-Type: multipart/mixed; boundary=outer\n\n";
        int n = 0;
        for (const auto &shape : SHAPES) {
            std::string words;
            for (int i = 0; i < per_shape / 2; ++i, ++n)
                words += "=?x-" + std::to_string(round) + "-" + std::to_string(n) + "?q?a?= ";
            std::string fields = "Subject: " + words + "\nContent-Type: text/plain; name=\"" + words + "\"";
            for (int i = 0; i < per_shape - per_shape / 2; ++i, ++n)
                fields += ";\n p" + std::to_string(i) + "*=x-" + std::to_string(round) + "-" +
                          std::to_string(n) + "''a";
            out += "--outer\n" + shape.message(fields + "\n");
        }
        return out + OUTER_TEXT;
    };
    // The first two messages settle what the allocators keep for themselves (a one-time step of
    // about 24 MB); growth per message shows in the three after them.
    for (int round = 0; round <= 1; ++round)
        ASSERT_EQ(eml::decode(message(round), "n", false).value().kind, eml::Import::Kind::email);
    const std::size_t before = resident_bytes();
    for (int round = 2; round <= 4; ++round)
        ASSERT_EQ(eml::decode(message(round), "n", false).value().kind, eml::Import::Kind::email);
    const std::size_t after = resident_bytes();
    EXPECT_LT(after, before + 16'000'000) << before << " -> " << after;
}

namespace {

// The names of the sets the C library converts, as `iconv -l` lists them ("437//, 500//, ...").
std::vector<std::string> library_sets() {
    std::string text;
    if (FILE *list = popen("iconv -l", "r")) {
        char buffer[4096];
        for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, list)) > 0;)
            text.append(buffer, got);
        pclose(list);
    }
    std::replace(text.begin(), text.end(), ',', ' ');
    std::istringstream words(text);
    std::vector<std::string> names;
    for (std::string name; words >> name;)
        names.push_back(name.substr(0, name.find_last_not_of('/') + 1));
    return names;
}

// The C library's conversion modules mapped in this process.
std::size_t conversion_modules_loaded() {
    std::ifstream maps("/proc/self/maps");
    std::set<std::string> modules;
    for (std::string line; std::getline(maps, line);)
        if (const auto at = line.find("/gconv/"); at != std::string::npos && line.ends_with(".so"))
            modules.insert(line.substr(at));
    return modules.size();
}

} // namespace

// GMime opens and closes a converter for each word it decodes in a digest's part. A parse keeps
// those it closes, one per set, and gives them back when it ends; they stay open until the next
// parse ends, and then only the few last given back stay: parses on several threads at once, of
// words cycling through every set the C library knows, read their messages, and once a message
// naming no set has been read, no more than those few converters' modules stay loaded.
TEST(EmlSections, ConvertersKeptForAParseGoBackWhenItEnds) {
    const auto names = library_sets();
    ASSERT_GT(names.size(), 100u) << "iconv -l lists the C library's sets";
    std::string words;
    for (const auto &name : names)
        words += "=?" + name + "?q?ab?= ";
    const std::string message = PLACEMENTS[1].place(SHAPES[0].message("Subject: " + words + "\n"));
    std::atomic<int> read = 0;
    std::vector<std::thread> parses;
    for (int t = 0; t < 4; ++t)
        parses.emplace_back([&] {
            for (int i = 0; i < 3; ++i) {
                auto import = eml::decode(message, "n", false);
                read += import && import->text == "outer";
            }
        });
    for (auto &parse : parses)
        parse.join();
    EXPECT_EQ(read, 12);
    ASSERT_TRUE(eml::decode(PLACEMENTS[1].place(SHAPES[0].message("Subject: plain\n")), "n", false));
    // (The C library unloads a module a few closes after its last converter went.)
    EXPECT_LE(conversion_modules_loaded(), 64u);
}

// GMime asks for converters and names through three entry points it calls through its linkage
// table; the module answers them from the core's bounded tables. GMime's own entry points, called
// here, show it: a label no set has comes back as the module names such labels, not as GMime
// names it (the label itself, kept for good); a label of megabytes is never copied onto this
// thread's stack; and new labels leave memory where it was.
TEST(EmlSections, GMimeAsksTheModuleAboutLabels) {
    ASSERT_TRUE(eml::read_headers("Subject: x\n\n")); // the module loads, and GMime with it
    void *gmime = dlopen("libgmime-3.0.so.0", RTLD_NOLOAD | RTLD_NOW);
    ASSERT_NE(gmime, nullptr) << "GMime is not loaded";
    // (dlsym with GMime's handle finds GMime's own definitions first.)
    using Name = const char *(*)(const char *);
    using Open = iconv_t (*)(const char *, const char *);
    auto canon_name = reinterpret_cast<Name>(dlsym(gmime, "g_mime_charset_canon_name"));
    auto open = reinterpret_cast<Open>(dlsym(gmime, "g_mime_iconv_open"));
    ASSERT_TRUE(canon_name && open);

    EXPECT_STREQ(canon_name("x-no-set-has-this-name"), "unknown-8bit");
    EXPECT_STREQ(canon_name("ISO_8859-2-x1"), "iso-8859-2");
    EXPECT_STREQ(canon_name("windows-1252"), "cp1252"); // GMime's own: "windows-cp1252"
    EXPECT_EQ(open("UTF-8", std::string(9'000'000, 'a').c_str()), reinterpret_cast<iconv_t>(-1));

    auto ask = [&](int round) {
        for (int i = 0; i < 100'000; ++i)
            canon_name(("x-" + std::to_string(round) + "-" + std::to_string(i)).c_str());
    };
    ask(0);
    const std::size_t before = resident_bytes();
    ask(1);
    ask(2);
    EXPECT_LT(resident_bytes(), before + 6'000'000);
}
