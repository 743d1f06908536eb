// Draft receipts on disk, the content digest, reply text, and the reading of draft requests.
#include <gtest/gtest.h>

#include "project/project.h"
#include "drafts/action.h"
#include "drafts/records.h"
#include "support/temp_project.h"

using provider_drafts::Receipt;
using support::Json;

namespace {

// Each call builds the same receipt, field for field the one GOLDEN spells out, so a test can save
// one and compare bytes. The fields left alone here (remote, stage, fingerprint, retry_at,
// include_head_css) keep their defaults, which GOLDEN shows as null, "creating", null, null and
// false. Changing a value here means changing GOLDEN too.
Receipt new_receipt() {
    Receipt r;
    r.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.connection = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    r.provider = *provider_drafts::Provider::from("mailchimp");
    r.destination = "list1";
    r.source = {"emails/a.html", "c0ffee"};
    // The second member, head_css, is absent. GOLDEN hashes the same content with "head_css":null,
    // so an absent value is written as null before hashing, not left out.
    r.content_digest = provider_drafts::digest({"<p>x</p>", std::nullopt});
    r.created = true;
    return r;
}

// The exact bytes of a saved receipt: fixed key order, no spaces, empty optionals written as null.
// The tests below cut and replace pieces of this text by searching it, and the drop helper relies
// on include_head_css being the last key.
const std::string GOLDEN =
    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","connection":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
    R"("provider":"mailchimp","destination":"list1","source":{"path":"emails/a.html","commit":"c0ffee"},)"
    R"("remote":null,"stage":"creating","fingerprint":null,"content_digest":")" +
    project::digest(R"({"html":"<p>x</p>","head_css":null})") +
    R"(","retry_at":null,"created":true,"include_head_css":false})";

// Folds the three outcomes of load into one word to compare: the error code, "none" for a
// successful load that found no receipt, or "loaded". Each call writes its text to the same file
// name, so a case depends only on its own text.
std::string load_error(const TempDir &dir, std::string_view text) {
    auto path = dir.write("r", text);
    auto loaded = provider_drafts::load(path);
    return loaded ? (*loaded ? "loaded" : "none") : loaded.error();
}

} // namespace

TEST(DraftReceipts, WrittenFormAndRoundTrip) {
    TempDir dir;
    auto path = dir / "receipts" / new_receipt().id;
    // The test itself never makes the receipts folder, so save has to cope with a parent that is
    // not there yet.
    ASSERT_TRUE(provider_drafts::save(path, new_receipt()));
    EXPECT_EQ(dir.read("receipts/" + new_receipt().id), GOLDEN);

    // An unknown key loads and is dropped on the next save; optional keys may be absent.
    auto extra = GOLDEN;
    // Position 1 is just after the opening brace, so the unknown key comes before id. Its value
    // nests an object in an array, so skipping it means skipping a whole tree and not just one
    // token.
    extra.insert(1, R"("future":[1,{"a":2}],)");
    // The 14 characters are the whole of "remote":null, with its comma, which leaves valid JSON
    // behind.
    extra.replace(extra.find(R"("remote":null,)"), 14, "");
    dir.write("receipts/" + new_receipt().id, extra);
    auto loaded = provider_drafts::load(path);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_FALSE((*loaded)->remote);
    ASSERT_TRUE(provider_drafts::save(path, **loaded));
    // Byte equality shows both effects at once: future is gone, and remote is back as an explicit
    // null.
    EXPECT_EQ(dir.read("receipts/" + new_receipt().id), GOLDEN);

    // UUIDs are kept in their written form whatever form the file used.
    auto upper = GOLDEN;
    // Takes out the 36 characters of the plain UUID and puts in 38, upper case and in braces. Only
    // the id matches the search text; the connection is left as it was.
    upper.replace(upper.find("0f8fad5b-d9cb"), 36, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    EXPECT_EQ((*provider_drafts::load(dir.write("u", upper)))->id, new_receipt().id);

    // Both saves and the hand-written version went to one file name, and "u" lies outside this
    // folder, so one receipt is listed. A folder that does not exist lists as empty and is not an
    // error.
    EXPECT_EQ(provider_drafts::list(dir / "receipts").size(), 1u);
    EXPECT_TRUE(provider_drafts::list(dir / "missing").empty());
}

TEST(DraftReceipts, UnreadableFilesAreStorageUnavailable) {
    TempDir dir;
    // Works on a copy and changes the first match only. The text looked for must occur in GOLDEN:
    // if find failed, replace would throw for a position past the end.
    auto swap = [](std::string from, std::string to) {
        auto text = GOLDEN;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Removes a key, its value and one comma, so the result is still valid JSON and the load fails
    // for the missing key, not for broken syntax.
    auto drop = [&](std::string key) {
        auto text = GOLDEN;
        auto at = text.find("\"" + key + "\":");
        // A value normally ends at the next comma followed by a quote, and the +1 takes that comma
        // along. For "created" this cuts exactly "created":true, from the text. The last key has
        // no following comma, so its cut stops before the closing brace.
        auto end = key == "include_head_css" ? text.size() - 1 : text.find(",\"", text.find(':', at) + 1) + 1;
        // The source value is an object with a comma and quote of its own between path and commit.
        // The general search would stop there and cut the object in half, so this looks for the
        // closing brace and comma instead.
        if (key == "source")
            end = text.find("},", at) + 2;
        text.erase(at, end - at);
        // With the last key gone the text ends in ",}". The second character from the end is that
        // leftover comma.
        if (key == "include_head_css")
            text.erase(text.size() - 2, 1);
        return text;
    };
    // One code covers every kind of bad file: stage and provider names in the wrong case, an
    // unknown provider, null or malformed values, a negative time, missing required keys, empty
    // text, and anything after the closing brace. The last case adds a second id key, whose value
    // is no UUID either.
    for (const auto &text :
         {swap("\"creating\"", "\"Creating\""), swap("\"creating\"", "\"Saved\""),
          swap("\"mailchimp\"", "\"klaviyo\""), swap("\"mailchimp\"", "\"Mailchimp\""),
          swap("\"list1\"", "null"), swap("7c9e6679-7425", "not-a-uuid-at"),
          swap("\"retry_at\":null", "\"retry_at\":-1"), drop("created"), drop("include_head_css"),
          drop("content_digest"), drop("source"), std::string(""), std::string("{}"), GOLDEN + "{}",
          GOLDEN + " x", swap("\"destination\"", "\"id\":\"x\",\"destination\"")})
        EXPECT_EQ(load_error(dir, text), "storage_unavailable") << text;
    // Blank space around the object is accepted, unlike the trailing "{}" and "x" above. The
    // lower-case "saved" on the next line shows that "Saved" failed for its case alone.
    EXPECT_EQ(load_error(dir, " \n" + GOLDEN + "\n"), "loaded");
    EXPECT_EQ(load_error(dir, swap("\"creating\"", "\"saved\"")), "loaded");

    // Larger than any receipt we write: refused without reading it whole.
    auto padded = GOLDEN + std::string(provider_drafts::RECEIPT_LIMIT + 1 - GOLDEN.size(), ' ');
    // The padding is blank space, which a load accepts, so size is the only ground for refusal.
    // The text is one byte over RECEIPT_LIMIT here; with one byte taken off it is exactly at the
    // limit and loads, so the limit is inclusive.
    EXPECT_EQ(load_error(dir, padded), "storage_unavailable");
    padded.pop_back();
    EXPECT_EQ(load_error(dir, padded), "loaded");

    // An absent file is a success holding no receipt, hence the dereference before the check. A
    // folder at the path is a failure, so callers can tell "never saved" from "cannot be read".
    EXPECT_FALSE(*provider_drafts::load(dir / "absent"));
    EXPECT_EQ(provider_drafts::load(dir.mkdir("folder")).error(), "storage_unavailable");

    // A listing skips what it cannot load.
    dir.write("list/" + new_receipt().id, GOLDEN);
    // Neither the object without its required keys nor the subfolder counts or makes the listing
    // fail; the one good file is still returned.
    dir.write("list/bad", "{}");
    dir.mkdir("list/sub");
    EXPECT_EQ(provider_drafts::list(dir / "list").size(), 1u);
}

TEST(DraftReceipts, DigestDirectoryAndText) {
    // No head CSS and empty head CSS are different content: one is hashed as null, the other as
    // "".
    EXPECT_NE(provider_drafts::digest({"x", std::nullopt}), provider_drafts::digest({"x", ""}));
    // Fixes the hashed text byte by byte: html comes first, the quote is escaped, and the slash
    // and the accented letter stay as they are. Another way of escaping would change the digest,
    // and receipts already on disk would no longer match their content.
    EXPECT_EQ(provider_drafts::digest({"a\"/é", "b"}),
              project::digest("{\"html\":\"a\\\"/é\",\"head_css\":\"b\"}"));
    // The project path is hashed as written, so paths that differ only in case get separate
    // folders. Hashing also turns a path with slashes into a single folder name below the data
    // directory.
    EXPECT_NE(provider_drafts::receipt_dir("/d", "/Work/p"), provider_drafts::receipt_dir("/d", "/work/p"));
    EXPECT_EQ(provider_drafts::receipt_dir("/d", "/p"), std::filesystem::path("/d") / project::digest("/p"));
    // Strings pass through and non-negative integers become their decimal digits, so "12" and 12
    // give the same text. A negative number, a fraction, a boolean, null and an array give
    // nothing.
    struct {
        Json value;
        std::optional<std::string> text;
    } cases[] = {{"12", "12"},
                 {12, "12"},
                 {-12, std::nullopt},
                 {12.5, std::nullopt},
                 {true, std::nullopt},
                 {nullptr, std::nullopt},
                 {Json::array(), std::nullopt}};
    for (const auto &c : cases)
        EXPECT_EQ(provider_drafts::text(c.value), c.text) << c.value;
}

// A request comes either as an object with a kind key or as an array with the kind first and the
// fields by position. Lengths in the array messages leave the kind out: ["browse_saved"] has
// length 0 of 3. Trailing fields with defaults may be left off an array, but commit of source may
// not: the object form reads without it, while the array form reports length 1 of 2.
TEST(DraftRequests, ReadingMessages) {
    const std::string uuid = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Gives the kind that was read or the message, so one string serves both outcomes. The parse
    // is dereferenced unchecked, so each request must be valid JSON; what is tested is its shape,
    // not its syntax.
    auto error = [](std::string_view text) {
        auto r = provider_drafts::read_action(*support::parse_json(text));
        return r ? std::string("read ") + std::string(provider_drafts::kind(*r)) : r.error();
    };
    // The message lists the kinds in this order, so adding or moving a kind changes the expected
    // text.
    std::string kinds = "`mailchimp_sections`, `accounts`, `auth_options`, `connect_oauth`, `connect`, "
                        "`disconnect`, `destinations`, `browse`, `browse_saved`, `source`, `read`, `latest`, "
                        "`capture`, `create`, `update`, `resume`, `receipts`, `test`";
    // A bare key and value with no commas around it; each case adds its own.
    std::string c = R"("connection":")" + uuid + R"(")";
    // Number cases sit on both sides of a limit: 4294967295 is the largest 32-bit page and is
    // read, one more is an invalid value. Unknown keys are ignored, even a connection of the wrong
    // type for accounts. Null is fine for the optional cursor but not for destination, which may
    // only be absent. Empty names and keys are read too, so checking those is not the reader's
    // job.
    struct Case {
        std::string request, expected;
    } cases[] = {
        {R"({"kind":"accounts","x":1,"connection":5})", "read accounts"},
        {R"(["auth_options"])", "read auth_options"},
        {R"({"page":1})", "missing field `kind`"},
        {R"([])", "missing field `kind`"},
        {R"("accounts")", "invalid type: string \"accounts\", expected internally tagged enum Action"},
        {R"({"kind":"bogus"})", "unknown variant `bogus`, expected one of " + kinds},
        {R"({"kind":"browse",)" + c + "}", "missing field `page`"},
        {R"({"kind":"browse",)" + c + R"(,"page":4294967295})", "read browse"},
        {R"({"kind":"browse",)" + c + R"(,"page":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"browse",)" + c + R"(,"page":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"kind":"browse",)" + c + R"(,"page":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"kind":"browse_saved",)" + c + R"(,"cursor":null})", "read browse_saved"},
        {R"({"kind":"browse_saved",)" + c + R"(,"destination":null})",
         "invalid type: null, expected a string"},
        {R"(["browse_saved"])",
         "invalid length 0, expected struct variant Action::BrowseSaved with 3 elements"},
        {R"(["browse_saved",")" + uuid + R"("])", "read browse_saved"},
        {R"(["browse_saved",")" + uuid + R"(","d",null,1])",
         "invalid length 4, expected 3 elements in sequence"},
        {R"(["disconnect",")" + uuid + R"(",1])", "invalid length 2, expected 1 element in sequence"},
        {R"(["disconnect"])", "invalid length 0, expected struct variant Action::Disconnect with 1 element"},
        {R"({"kind":"source","path":"a.html"})", "read source"},
        {R"(["source","a.html"])",
         "invalid length 1, expected struct variant Action::Source with 2 elements"},
        {R"({"kind":"disconnect","connection":"nope"})", "UUID parsing failed: "},
        {R"({"kind":"disconnect","connection":7})",
         "invalid type: integer `7`, expected a formatted UUID string"},
        {R"({"kind":"connect","provider":"klaviyo","name":"","region":"","key":""})", "unknown_provider"},
        {R"({"kind":"connect","provider":"Mailchimp","name":"","region":"","key":""})", "unknown_provider"},
        {R"({"kind":"connect","provider":"","name":"","region":"","key":""})", "unknown_provider"},
        {R"({"kind":"connect","provider":"kit","name":"","region":"","key":""})", "read connect"},
        {R"({"kind":"update","remote":"r"})", "missing field `connection`"},
        {R"({"kind":"update",)" + c + R"(,"destination":"d","id":")" + uuid +
             R"(","remote":"r","source":{"path":"p","commit":"c"},"content":{"html":""}})",
         "missing field `reviewed`"},
        {R"({"kind":"test",)" + c + R"(,"destination":"d","remote":"r","reviewed":"f","recipients":[]})",
         "read test"},
        {R"({"kind":"test",)" + c + R"(,"destination":"d","remote":"r","reviewed":"f","recipients":"a@b.c"})",
         "invalid type: string \"a@b.c\", expected a sequence"},
        {R"({"kind":"resume","id":")" + uuid + R"(","content":{"head_css":null}})", "missing field `html`"},
        {R"({"kind":"resume","id":")" + uuid + R"(","content":"x"})",
         "invalid type: string \"x\", expected struct Content"},
        {R"({"kind":"resume","id":")" + uuid + R"(","content":[]})",
         "invalid length 0, expected struct Content with 2 elements"},
        {R"({"kind":"resume","id":")" + uuid + R"(","content":["h",null,3]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"kind":"create",)" + c + R"(,"destination":"d","id":")" + uuid +
             R"(","source":{"path":"p"},"metadata":{"name":"n","subject":"s"},"content":{"html":"h"}})",
         "missing field `commit`"},
        {R"({"kind":"create",)" + c + R"(,"destination":"d","id":")" + uuid +
             R"(","source":["p","c"],"metadata":["n"],"content":["h"]})",
         "invalid length 1, expected struct Metadata with 6 elements"},
        // Sections.
        {R"({"kind":"mailchimp_sections"})", "missing field `connection`"},
        {R"(["mailchimp_sections",")" + uuid + R"("])",
         "invalid length 1, expected struct variant Action::MailchimpSections with 2 elements"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":"list","offset":0}})",
         "read mailchimp_sections"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":"list","offset":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":5}})",
         "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":"Push_template"}})",
         "unknown variant `Push_template`, expected one of `list`, `template`, `draft`, `push_template`, "
         "`push_draft`"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":-1}})",
         "invalid type: integer `-1`, expected variant identifier"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"offset":1}})", "missing field `operation`"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":7})",
         "invalid type: integer `7`, expected internally tagged enum Action"},
        {R"({"kind":"mailchimp_sections",)" + c +
             R"(,"request":{"operation":"push_draft","template":1,"campaign":"c","reviewed":"r","section":"s","content":""}})",
         "missing field `reviewed_template`"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":"push_draft"}})",
         "missing field `template`"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":{"operation":"template","template":"42"}})",
         "invalid type: string \"42\", expected u64"},
        {R"({"kind":"mailchimp_sections",)" + c +
             R"(,"request":{"operation":"template","template":18446744073709551615,"campaign":"x"}})",
         "read mailchimp_sections"},
        {R"({"kind":"mailchimp_sections",)" + c + R"(,"request":["draft"]})",
         "invalid length 0, expected struct variant Action::Draft with 2 elements"},
    };
    // The section cases at the end of the table hold a second tagged value inside request, under
    // operation instead of kind. An operation may also be a number: 5 is one past the last index,
    // while -1 is not taken as an index at all and gets a different message.
    for (const auto &k : cases) {
        auto got = error(k.request);
        // An expected text ending in a colon and space is only a prefix, because the UUID parser's
        // own detail follows it. The others must match in full.
        if (k.expected.ends_with(": "))
            EXPECT_TRUE(got.starts_with(k.expected)) << k.request << " -> " << got;
        else
            EXPECT_EQ(got, k.expected) << k.request;
    }
}

TEST(DraftRequests, ValuesRead) {
    // Unwraps both the parse and the read unchecked, so it is only for requests that must succeed.
    // The std::get calls below throw if the action is of another kind.
    auto read = [](std::string_view text) {
        return *provider_drafts::read_action(*support::parse_json(text));
    };
    const std::string canonical = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Without hyphens, in braces, with a urn prefix or plain: each form ends up as the same
    // lower-case text, so ids can be compared as strings later.
    for (auto form :
         {"7C9E6679742540DE944BE07FC1F90AE7", "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}",
          "urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}) {
        auto action = read(std::string(R"({"kind":"disconnect","connection":")") + form + R"("})");
        EXPECT_EQ(std::get<provider_drafts::action::Disconnect>(action).connection, canonical) << form;
    }
    auto create = std::get<provider_drafts::action::Create>(read(
        R"({"kind":"create","connection":"7C9E6679742540DE944BE07FC1F90AE7","destination":"d",)"
        R"("id":"urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E","source":{"path":"p","commit":"c"},)"
        R"("metadata":{"name":"n","subject":"s","sender":null},"content":{"html":"h","head_css":null}})"));
    EXPECT_EQ(create.id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    // A null sender and a preview that was never sent both become empty strings, whereas head_css
    // keeps its absence, which the content digest depends on.
    EXPECT_EQ(create.metadata.sender, "");
    EXPECT_EQ(create.metadata.preview, "");
    EXPECT_FALSE(create.content.head_css);
    auto browse = std::get<provider_drafts::action::BrowseSaved>(
        read(R"(["browse_saved","7c9e6679-7425-40de-944b-e07fc1f90ae7"])"));
    EXPECT_EQ(browse.destination, "");
    EXPECT_FALSE(browse.cursor);
    // The null has to be written out here, since an array for source must have both of its fields.
    auto source = std::get<provider_drafts::action::Source>(read(R"(["source","a.html",null])"));
    EXPECT_FALSE(source.commit);
    // Both levels can be arrays: the inner one holds the operation, then template, then campaign.
    auto sections = std::get<provider_drafts::action::MailchimpSections>(
        read(R"(["mailchimp_sections","7c9e6679-7425-40de-944b-e07fc1f90ae7",["draft",42,"c1"]])"));
    auto draft = std::get<provider_drafts::mailchimp_sections::Draft>(sections.request);
    EXPECT_EQ(draft.template_id, 42u);
    EXPECT_EQ(draft.campaign, "c1");
    // The operation is given by its index counted from zero: list, template, draft, push_template,
    // so 3 is push_template. The order of the operations is thus part of what requests may rely
    // on. The empty section and content are read without complaint.
    auto push = std::get<provider_drafts::mailchimp_sections::PushTemplate>(
        std::get<provider_drafts::action::MailchimpSections>(
            read(
                R"({"kind":"mailchimp_sections","connection":"7c9e6679-7425-40de-944b-e07fc1f90ae7","request":)"
                R"({"operation":3,"template":1,"reviewed":"r","section":"","content":"","html":"h"}})"))
            .request);
    EXPECT_EQ(push.html, "h");
}
