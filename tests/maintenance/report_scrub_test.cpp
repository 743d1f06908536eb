// What of an event survives on its way out.
#include <gtest/gtest.h>

#include "maintenance/reporting.h"

namespace {

using support::Json;

// The texts in this file must be valid JSON, since the parse result is taken without a check.
Json parse(std::string_view text) {
    return support::parse_json(text).value();
}

// Gives "none" when the scrubber returns no event, which differs from "{}", an event with nothing
// left in it. Results are compared as text, so the order of keys counts: kept keys stay in the
// order of the input and added ones follow at the end.
std::string scrubbed(std::string_view text) {
    auto out = reporting::scrub_event(parse(text));
    return out ? support::dump(*out) : "none";
}

TEST(ReportScrub, OnlyObjectsAreEvents) {
    // All five are valid JSON, so "none" here is the scrubber's refusal and not a parse failure.
    for (auto text : {"[]", "\"event\"", "1", "true", "null"})
        EXPECT_EQ(scrubbed(text), "none") << text;
}

TEST(ReportScrub, KeepsOnlyListedKeysAtEveryLevel) {
    const struct {
        // Each case pairs an event with the exact text expected after scrubbing.
        std::string_view in, out;
    } cases[] = {
        {R"({"event_id":"e","user":{"email":"a@b"},"server_name":"host","request":{"url":"x"},"breadcrumbs":[],"extra":{},"tags":{"t":"v"},"message":"m","release":"r","environment":"e"})",
         R"({"event_id":"e"})"},
        {R"({"contexts":{"os":{"name":"Linux","version":"6","hostname":"box"},"device":{"name":"d"},"runtime":{"type":"runtime","build":"b","path":"/p"},"compiler":{"name":"g++"},"app":{"name":"a"},"odd":3}})",
         R"({"contexts":{"os":{"name":"Linux","version":"6"},"runtime":{"type":"runtime","build":"b"},"compiler":{"name":"g++"}}})"},
        {R"({"threads":{"values":[{"id":1,"name":"main","crashed":true,"state":"x"}]}})",
         R"({"threads":{"values":[{"id":1,"crashed":true}]}})"},
        {R"({"stacktrace":{"frames":[{"filename":"/home/ann/src/app.js","abs_path":"/home/ann/src/app.js","vars":{"token":"t"},"context_line":"x","lineno":3,"instruction_addr":"0x1"}]}})",
         R"({"stacktrace":{"frames":[{"filename":"app.js","lineno":3,"instruction_addr":"0x1"}]}})"},
        {R"({"debug_meta":{"images":[{"code_file":"/Applications/Lanternix.app/Contents/MacOS/Lanternix","debug_file":"C:\\build\\lx.pdb","image_addr":"0x1"},3]}})",
         R"({"debug_meta":{"images":[{"code_file":"Lanternix","debug_file":"lx.pdb","image_addr":"0x1"}]}})"},
    };
    // Unlisted keys go at whatever depth they stand, including whole contexts such as "device" and
    // "app". Kept paths are shortened as well: code_file and debug_file lose their folders with
    // either kind of slash, and the bare 3 among the images is removed because an image has to be
    // an object.
    for (const auto &c : cases)
        EXPECT_EQ(scrubbed(c.in), c.out) << c.in;
}

TEST(ReportScrub, NothingUnlistedSurvivesAtAnyLevel) {
    // Each case: members the lists do not name, beside the ones they do, at one level.
    const struct {
        // Here the expected text also serves as input, because the loop below scrubs it once more.
        std::string_view in, out;
    } cases[] = {
        // The containers keep only their one listed member.
        {R"({"exception":{"values":[],"mechanism":{"data":"secret"},"note":"x"}})", R"({"exception":{"values":[]}})"},
        {R"({"threads":{"values":[],"extra":{"a":1}}})", R"({"threads":{"values":[]}})"},
        {R"({"stacktrace":{"frames":[],"registers":{"rip":"0x1"},"frames_omitted":[1,2]}})",
         R"({"stacktrace":{"frames":[]}})"},
        {R"({"debug_meta":{"images":[],"sdk_info":{"path":"/home/ann"},"x":{"frames":[{"filename":"/a/b.c"}]}}})",
         R"({"debug_meta":{"images":[]}})"},
        // Stack traces inside exceptions and threads likewise.
        {R"({"exception":{"values":[{"type":"E","stacktrace":{"frames":[],"registers":{"r":1}}}]}})",
         R"({"exception":{"values":[{"type":"E","stacktrace":{"frames":[]},"value":"Unhandled application error"}]}})"},
        {R"({"threads":{"values":[{"id":1,"stacktrace":{"frames":[],"lang":"x"}}]}})",
         R"({"threads":{"values":[{"id":1,"stacktrace":{"frames":[]}}]}})"},
        // Loaded images keep the keys the client writes, and leaves only.
        {R"({"debug_meta":{"images":[{"type":"elf","image_addr":"0x1","image_size":4,"code_id":"ab","debug_id":"cd","arch":"x","candidates":[{"location":"/home/ann"}],"code_file":{"p":"/home"}},"/home/ann/lib.so"]}})",
         R"({"debug_meta":{"images":[{"type":"elf","image_addr":"0x1","image_size":4,"code_id":"ab","debug_id":"cd"}]}})"},
        // Context members are texts; a context is an object.
        {R"({"contexts":{"os":{"name":{"host":"box"},"version":["6"],"build":7,"type":"os"},"runtime":"free text","compiler":[1]}})",
         R"({"contexts":{"os":{"type":"os"}}})"},
        {R"({"contexts":"text"})", R"({})"},
        // Leaves hold texts, numbers or truth values, never containers.
        {R"({"event_id":{"u":1},"level":["x"],"platform":3,"timestamp":{"t":1},"sdk":{"name":"lanternix-desktop","version":"1","packages":[{"name":"p"}],"integrations":["a"]}})",
         R"({"sdk":{"name":"lanternix-desktop","version":"1"}})"},
        {R"({"stacktrace":{"frames":[{"function":{"secret":"s"},"lineno":[1],"in_app":true},"frame as text",null]}})",
         R"({"stacktrace":{"frames":[{"in_app":true}]}})"},
        {R"({"threads":{"values":[{"id":{"name":"main"},"crashed":true},"thread as text",7]}})",
         R"({"threads":{"values":[{"crashed":true}]}})"},
        // Containers of the wrong kind name nothing and go whole.
        {R"({"exception":"text","threads":[1],"stacktrace":"x","debug_meta":[],"sdk":"s"})", R"({})"},
        {R"({"exception":{"values":"text"},"threads":{"values":{}},"stacktrace":{"frames":"f"},"debug_meta":{"images":{}}})",
         R"({"exception":{},"threads":{},"stacktrace":{},"debug_meta":{}})"},
    };
    // A container of the wrong kind is removed, but a proper container whose one member is of the
    // wrong kind stays as an empty object: "threads":[1] vanishes, while "threads":{"values":{}}
    // becomes "threads":{}.
    for (const auto &c : cases) {
        EXPECT_EQ(scrubbed(c.in), c.out) << c.in;
        // Scrubbing an already scrubbed event must change nothing; a rule that cut or rewrote its
        // own output would fail here.
        EXPECT_EQ(scrubbed(c.out), c.out) << c.out;
    }
}

TEST(ReportScrub, ExceptionsAreCutRewrittenAndTyped) {
    // Six exceptions go in to exceed the limit of four. Entries 1 to 3 carry the type rules: a
    // space is not allowed, 64 characters still fit and 65 do not.
    Json values = Json::array();
    for (int i = 0; i < 6; ++i)
        values.push_back(
            Json{{"type", "TypeError"}, {"value", "secret " + std::to_string(i)}, {"module", "m"}});
    values[1]["type"] = "Bad type";
    values[2]["type"] = std::string(64, 'a');
    values[3]["type"] = std::string(65, 'a');
    auto out = reporting::scrub_event(Json{{"exception", {{"values", values}}}});
    ASSERT_TRUE(out);
    const Json &kept = (*out)["exception"]["values"];
    // The first four are kept, so the expected types line up with the input by index: 0 is
    // untouched, 1 and 3 turn into "Error", and 2 passes at exactly 64 characters.
    ASSERT_EQ(kept.size(), 4u);
    const std::string types[] = {"TypeError", "Error", std::string(64, 'a'), "Error"};
    for (std::size_t i = 0; i < 4; ++i) {
        // Every value is replaced by the same sentence, since a message can hold anything the
        // program was working on.
        EXPECT_EQ(kept[i]["value"], "Unhandled application error");
        EXPECT_EQ(kept[i]["type"], types[i]);
        EXPECT_FALSE(kept[i].contains("module"));
    }
    // Colons, dots, spaces and letters outside ASCII each turn the type into "Error". The empty
    // type is the exception: it stays empty.
    for (auto type : {"a:b", "a.b", "a b", "", "Éclair"}) {
        auto one = reporting::scrub_event(Json{{"exception", {{"values", {{{"type", type}}}}}}});
        EXPECT_EQ((*one)["exception"]["values"][0]["type"], std::string_view(type).empty() ? "" : "Error")
            << type;
    }
    // A null element becomes an object with the two keys; one that is neither goes.
    EXPECT_EQ(
        scrubbed(R"({"exception":{"values":[null,"text",5,{"type":7}]}})"),
        R"({"exception":{"values":[{"value":"Unhandled application error","type":"Error"},{"type":"Error","value":"Unhandled application error"}]}})");
}

TEST(ReportScrub, FramesKeepTheLastHundredAndOnlyFileNames) {
    // Numbered frames show which end is cut: 150 go in and 100 stay, so the first 50 are dropped
    // and f50 to f149 remain in order.
    Json frames = Json::array();
    for (int i = 0; i < 150; ++i)
        frames.push_back(Json{{"function", "f" + std::to_string(i)}});
    auto out =
        reporting::scrub_event(Json{{"threads", {{"values", {{{"stacktrace", {{"frames", frames}}}}}}}}});
    const Json &kept = (*out)["threads"]["values"][0]["stacktrace"]["frames"];
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept.front()["function"], "f50");
    EXPECT_EQ(kept.back()["function"], "f149");

    const struct {
        std::string in, out;
    } names[] = {
        {"/Users/ann/project/src/main.js?v=3#top", "main.js"},
        {"C:\\Users\\ann\\main.js", "main.js"},
        {"app:///assets/index-4f2a.js", "app:///assets/index-4f2a.js"},
        {"app:///assets/index-4f2a.js?token=1", "index-4f2a.js"},
        {"app:///assets/chunks/a..b.js", "app:///assets/chunks/a..b.js"},
        {"app:///assets/../../home/ann/notes.txt", "notes.txt"},
        {"app:///assets/x/..\\..\\..\\ann\\notes.txt", "notes.txt"},
        {"app:///assets/%2e%2E/home/ann/notes.txt", "notes.txt"},
        {"app:///assets/..", ".."},
        {"/var/folders/x/", ""},
        {"main.rs", "main.rs"},
        {"a?b#c", "a"},
        {std::string(600, 'n'), std::string(512, 'n')},
    };
    // A frame's module is a path like its file name and is cut the same way.
    for (const auto &n : names) {
        // The unlisted "nested" key rides along at the top level and must not disturb the
        // scrubbing of the exception beside it.
        auto one = reporting::scrub_event(
            Json{{"nested", 1},
                 {"exception",
                  {{"values", {{{"stacktrace", {{"frames", {{{"filename", n.in}, {"module", n.in}}}}}}}}}}}});
        const Json &frame = (*one)["exception"]["values"][0]["stacktrace"]["frames"][0];
        EXPECT_EQ(frame["filename"], n.out) << n.in;
        EXPECT_EQ(frame["module"], n.out) << n.in;
    }
    // The cut comes after 512 characters, so the last eight of the 520 and the accented letter are
    // dropped.
    EXPECT_EQ(reporting::basename(std::string(520, 'x') + "é"), std::string(512, 'x'));
    // The limit counts characters, not bytes: 511 plus the accented letter make 512 characters but
    // 513 bytes in UTF-8, and the letter is kept whole. Only the "z" after it goes.
    EXPECT_EQ(reporting::basename("/a/" + std::string(511, 'x') + "éz"), std::string(511, 'x') + "é");
}

TEST(ReportScrub, ScrubbingTwiceEqualsOnce) {
    // Mixes the rules that rewrite with those that remove: a type with a dot, a file name with a
    // query, a null exception that becomes an object, a number that is dropped, and unlisted keys.
    const Json event = parse(R"({"event_id":"e","user":{"id":1},"level":"fatal",
        "contexts":{"os":{"name":"Linux","extra":1},"device":{}},
        "exception":{"values":[{"type":"x.y","value":"token","stacktrace":{"frames":[{"filename":"/p/a.js?x","vars":{}}]}},null,3]},
        "threads":{"values":[{"id":1,"name":"n"}]},
        "debug_meta":{"images":[{"code_file":"/a/b/lanternix"}]}})");
    auto once = reporting::scrub_event(event);
    // Needed before the comparison, because two empty results would also be equal.
    ASSERT_TRUE(once);
    // The second pass sees the replacement texts and shortened names made by the first and must
    // leave them as they are, so an event may pass through the scrubber more than once.
    EXPECT_EQ(reporting::scrub_event(*once), once);
}

} // namespace
