// Template migration requests: reading a request from a chat message, the choice of connections,
// the guard, the one-migration slot, and merge-tag conversion between the providers' dialects.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "chat/services.h"
#include "chat/turn.h"
#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "templates/migration.h"
#include "drafts/accounts.h"
#include "providers/connections.h"
#include "support/data_home.h"
#include "support/digest.h"
#include "support/fake_cloud.h"
#include "support/fake_providers.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using providers::migration::Intent;
using support::Json;

// Each row pairs a chat message with the source and destination ids it must yield, or with nothing
// when the message has to fall through to the ordinary chat. The refused rows are near misses: a
// singular "template", a question, a second task, a restriction, a third provider, the same
// provider twice, a negation.
TEST(MigrationIntent, ReadsRequestsAndNothingElse) {
    struct Case {
        std::string message;
        // Source id first, then destination id, whichever order the message names them in;
        // std::nullopt means the message is no migration request.
        std::optional<std::pair<const char *, const char *>> expected;
    };
    // The word "only" sits inside a quoted connection name here, so it must not count as a
    // restriction, while the unquoted "Migrate only the newest templates" below is refused.
    const std::string quoted_only = R"(Please migrate all templates from Klaviyo "Only shop" to Brevo)";
    // The last two rows pin the length limit. The sentence with its trailing space is 40 bytes, so
    // 3,960 more make exactly 4,000, which is still read, and 3,961 more make 4,001, which is not.
    const std::vector<Case> cases = {
        {"Please migrate all templates from Klaviyo to Brevo", {{"klaviyo", "brevo"}}},
        {"Por favor migra las plantillas de Brevo a Helo", {{"brevo", "helo"}}},
        {"copy templates to Brevo from Mailchimp", {{"mailchimp", "brevo"}}},
        {"copy templates from Mailchimp to Brevo", {{"mailchimp", "brevo"}}},
        {"Copy templates into Brevo from Mailchimp", {{"mailchimp", "brevo"}}},
        {"  MIGRATE TEMPLATES FROM KLAVIYO TO BREVO  ", {{"klaviyo", "brevo"}}},
        {"Can you please migrate templates from Customer.io to Resend", {{"customer_io", "resend"}}},
        {"migrate templates from customer io to resend", {{"customer_io", "resend"}}},
        {"transfer templates from Mail Chimp to ConvertKit", {{"mailchimp", "kit"}}},
        {quoted_only, {{"klaviyo", "brevo"}}},
        {"Migrate the template from Klaviyo to Brevo", std::nullopt},
        {"How do I migrate templates from Klaviyo to Brevo?", std::nullopt},
        {"Migrate templates from Klaviyo to Brevo and show me the result", std::nullopt},
        {"Migrate only the newest templates from Klaviyo to Brevo", std::nullopt},
        {"Migra solo las plantillas de Klaviyo a Brevo", std::nullopt},
        {"Migrated templates from Klaviyo to Brevo", std::nullopt},
        {"Please send templates from Klaviyo to Brevo", std::nullopt},
        {"Migrate templates from myklaviyo to Brevo", std::nullopt},
        {"Migrate templates from Klaviyo to Brevo and Resend", std::nullopt},
        {"Migrate templates from Klaviyo to Klaviyo", std::nullopt},
        {"Don't migrate templates from Klaviyo to Brevo", std::nullopt},
        {"Migrate templates from Klaviyo to Brevo " + std::string(3'961, 'x'), std::nullopt},
        {"Migrate templates from Klaviyo to Brevo " + std::string(3'960, 'x'), {{"klaviyo", "brevo"}}},
    };
    for (const auto &c : cases) {
        auto got = providers::migration::intent(c.message);
        // A refused message has no intent to compare, so the row ends here and the dereference
        // below is not reached.
        if (!c.expected) {
            EXPECT_FALSE(got) << c.message;
            continue;
        }
        ASSERT_TRUE(got) << c.message;
        // The intent carries the message exactly as typed, with its case and outer spaces, because
        // select() later looks in it for a quoted connection name. The extra parentheses keep the
        // commas inside the braces from splitting the macro's arguments.
        EXPECT_EQ(*got, (Intent{c.expected->first, c.expected->second, c.message})) << c.message;
    }
}

// word() gives the byte offset of the first occurrence that has no letter or digit directly before
// or after it, and nothing if there is none. Provider names are short enough to occur inside other
// words, which is why "myklaviyo" is refused above.
TEST(MigrationIntent, WholeWordsInAnyScript) {
    using providers::migration::word;
    EXPECT_EQ(word("a kit b", "kit"), 2u);
    // The match at offset 0 is followed by "s" and is passed over; the search goes on and finds
    // the separate word at offset 5.
    EXPECT_EQ(word("kits kit", "kit"), 5u);
    EXPECT_EQ(word("kit_x", "kit"), 0u); // "_" is no letter
    // The letter before the match is outside ASCII and takes two bytes in UTF-8, so a check of
    // single ASCII bytes would wrongly accept this.
    EXPECT_EQ(word("ékit", "kit"), std::nullopt);
    EXPECT_EQ(word("kit٣", "kit"), std::nullopt); // an Arabic-Indic digit
    EXPECT_EQ(word("", "kit"), std::nullopt);
}

// select() returns a variant: the source and destination records when both are settled, or a
// sentence for the user in the requested language. Asking std::get for the wrong alternative
// throws, so a case that takes the wrong way fails the test at once.
TEST(MigrationSelect, NamesWhatIsMissingOrAmbiguous) {
    auto record = [](const char *id, const char *provider, const char *name) {
        return Json{
            {"id", id}, {"provider", provider}, {"kind", "template"}, {"name", name}, {"region", nullptr}};
    };
    const Intent klaviyo_to_brevo{"klaviyo", "brevo", "Migrate templates from Klaviyo to Brevo"};
    // Takes the sentence out of the variant and throws std::bad_variant_access if select() chose
    // connections instead.
    auto message = [](const auto &result) { return std::get<std::string>(result); };
    using providers::migration::select;
    // With no connections both providers are named in one sentence; the next case has Brevo
    // already, so just Klaviyo is named.
    EXPECT_EQ(message(select(klaviyo_to_brevo, {}, "en")),
              "Connect Klaviyo and Brevo in Settings → Connections before migrating templates.");
    EXPECT_EQ(message(select(klaviyo_to_brevo, {record("b", "brevo", "B")}, "es")),
              "Conecta Klaviyo en Ajustes → Conexiones antes de migrar plantillas.");
    // Two Klaviyo records make the source ambiguous while Brevo stays clear. The question lists
    // the names in the order of the records, Shop before Blog, not alphabetically.
    const std::vector<Json> two = {record("s", "klaviyo", "Shop"), record("x", "klaviyo", "Blog"),
                                   record("b", "brevo", "B")};
    EXPECT_EQ(
        message(select(klaviyo_to_brevo, two, "en")),
        "Which Klaviyo connection should I use? Repeat the migration request with one connection name in "
        "quotes: Shop, Blog.");
    EXPECT_EQ(
        message(select(klaviyo_to_brevo, two, "es")),
        "¿Qué conexión de Klaviyo debo usar? Repite la solicitud con un nombre entre comillas: Shop, Blog.");
    // The quoted name settles the choice and is compared without regard to case: "SHOP" picks the
    // record named "Shop".
    auto chosen = std::get<0>(
        select(Intent{"klaviyo", "brevo", R"(Migrate templates from Klaviyo "SHOP" to Brevo)"}, two, "en"));
    // The pair holds the source first and the destination second.
    EXPECT_EQ(chosen.first["id"], "s");
    EXPECT_EQ(chosen.second["id"], "b");
}

// explanation() turns an error code into a sentence, its second argument choosing Spanish;
// require_with() decides whether a source and destination may be combined at all, before
// connections matter.
TEST(MigrationText, ExplanationsAndGates) {
    using providers::migration::explanation;
    // Two codes may share one sentence, so a sentence cannot be mapped back to its code.
    EXPECT_EQ(explanation("provider_timeout", false), explanation("provider_unavailable", false));
    EXPECT_EQ(explanation("rate_limited", true),
              "Se alcanzó el límite de solicitudes. Espera y repite la solicitud para continuar.");
    // Codes are matched exactly: the trailing space makes this one unknown, and an unknown code
    // gets the general sentence instead of an error.
    EXPECT_EQ(explanation("rate_limited ", false),
              "The provider could not complete this operation. Review the template before retrying.");
    using providers::migration::require_with;
    EXPECT_TRUE(require_with("klaviyo", "brevo"));
    // The order of the arguments is source, destination. Kit is refused as a source and, on the
    // next line, Inflection as a destination, both with the same code as a disabled operation.
    EXPECT_EQ(require_with("kit", "brevo").error(), "operation_disabled");
    EXPECT_EQ(require_with("brevo", "inflection").error(), "operation_disabled");
    // An id that names no provider is told apart from a known provider that cannot take part.
    EXPECT_EQ(require_with("nope", "brevo").error(), "unknown_provider");
    EXPECT_EQ(require_with("brevo", "brevo").error(), "migration_same_provider");
    // This stands last because it changes the answer for the pair that passed above: with the push
    // feature disabled, Klaviyo to Brevo is refused as well.
    build_info::testing::ScopedDisable off("integrations.providers.migration.push");
    EXPECT_EQ(require_with("klaviyo", "brevo").error(), "operation_disabled");
}

// A signed-in account with a Klaviyo and a Brevo connection, and a project open in "main".
struct MigrationWorld {
    // Members are built in the order of declaration and destroyed in reverse. The data home is
    // made from this directory's path, so the directory must come first and outlive it.
    TempDir home;
    ScopedDataHome data{home.path()};
    testing_support::FakeCloud cloud;
    project::Workspace workspace;

    // The sign-in comes before the first use of folder(), which dereferences the profile directory
    // without checking that there is one.
    MigrationWorld() {
        sign_in("ctx-1");
        fs::create_directories(home / "project");
        (*workspace.lock("main")).set(home / "project");
        // Fields are id, provider, name and region. Klaviyo must stay first and Brevo second,
        // since guard() takes its source and destination by position.
        providers::persist(folder(),
                           {{"k-1", "klaviyo", "Shop", std::nullopt}, {"b-1", "brevo", "B", std::nullopt}});
    }
    // Drops the current cloud connection before seeding tokens for the given context, so a second
    // call with another context stands for a change of account in the middle of a test. The access
    // token contains the context and differs with it.
    void sign_in(const std::string &context) {
        cloud::testing::reset_connection();
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-" + context, "r",
                                 testing_support::FakeCloud::NOW + 3600, context, std::nullopt});
    }
    // Looked up afresh on each call rather than stored, and dereferenced unchecked, so it needs a
    // signed-in account.
    fs::path folder() const { return *connection_profiles::directory("main"); }
    // Takes a snapshot of what a migration starts with: the window label, the profile scope, the
    // folder, the project path and both connection records. Later changes to the world do not
    // alter the snapshot, which is what lets check() notice them. At least two accounts must
    // exist, as the indexing is unchecked.
    providers::migration::Guard guard() {
        auto records = *providers::migration::accounts(folder());
        return {"main",
                &workspace,
                *connection_profiles::Scope::current("main"),
                folder(),
                (home / "project").string(),
                records[0],
                records[1]};
    }
};

// Every block builds its own world, so one change cannot hide the effect of another. The guard is
// taken first, then the world changes, then check() must name what changed.
TEST(MigrationGuard, StopsWhenAnythingItStartedWithChanges) {
    {
        MigrationWorld world;
        auto guard = world.guard();
        // Shows that the guard passes on an untouched world, so that the error below can be put
        // down to the removed connection.
        EXPECT_TRUE(guard.check());
        // persist() replaces the whole list, so leaving k-1 out removes the source connection.
        providers::persist(world.folder(), {{"b-1", "brevo", "B", std::nullopt}});
        EXPECT_EQ(guard.check().error(), "connection_unavailable");
    }
    {
        MigrationWorld world;
        auto guard = world.guard();
        (*world.workspace.lock("main")).set(world.home / "other");
        // Another project folder and, two lines on, no folder at all give the same error: the
        // guard compares with the path it recorded.
        EXPECT_EQ(guard.check().error(), "chat_workspace_changed");
        (*world.workspace.lock("main")).set(std::nullopt);
        EXPECT_EQ(guard.check().error(), "chat_workspace_changed");
    }
    {
        MigrationWorld world;
        auto guard = world.guard();
        // The window and the project stay the same here; the new context alone must make the guard
        // fail.
        world.sign_in("ctx-2");
        EXPECT_EQ(guard.check().error(), "lanternix_profile_changed");
    }
}

TEST(MigrationRunning, OneMigrationAtATime) {
    // Holds the slot for as long as the returned object lives, and reports failure instead of
    // waiting when the slot is taken.
    auto first = providers::migration::Running::acquire();
    ASSERT_TRUE(first);
    // std::launch::async forces a separate thread, so this shows that the slot is shared by the
    // whole process and not kept per thread.
    auto other =
        std::async(std::launch::async, [] { return providers::migration::Running::acquire().error(); });
    // get() waits for the other thread to finish, so its attempt is certain to fall while the
    // first holder still has the slot.
    EXPECT_EQ(other.get(), "migration_busy");
    { auto moved = std::move(*first); }
    // The slot went over to the moved object and was freed at the end of its block, although the
    // moved-from holder is still in scope. A moved-from holder must therefore count as holding
    // nothing.
    EXPECT_TRUE(providers::migration::Running::acquire());
}

// The migration turn in-process, with a signed-in account: the answers about connections, the
// account check and the slots.
TEST(MigrationChat, AnswersAboutConnectionsAndChecksTheAccount) {
    // This world has connections but stores no provider keys. A request that passes the checks
    // therefore ends at the missing key, and that error serves below as the sign that it got so
    // far.
    MigrationWorld world;
    shell::HeadlessApp app;
    chat::ActiveTurns turns;
    // Flattens the three outcomes of a turn into one string: "not a request" when the chat should
    // carry on as usual, the JSON answer, or the bare error code. The default grant matches the
    // context the world signed in with.
    auto send = [&](std::string message, std::string locale = "en",
                    std::optional<std::string> grant = std::string("ctx-1")) -> std::string {
        // The request is built anew for each call with a single user message, so no earlier
        // message can influence the outcome.
        chat::SendRequest request{.root = (world.home / "project").string(),
                                  .service = chat::Service{chat::Service::openai},
                                  .locale = std::move(locale),
                                  .messages = {chat::Message{chat::Role::user, std::move(message)}},
                                  .grantContext = std::move(grant)};
        auto outcome = providers::migration::chat({app, world.workspace, turns, "main", request});
        if (!outcome)
            return "not a request";
        // The outer optional says whether this was a migration request; the result inside it holds
        // either the answer or an error. Hence the double dereference.
        return *outcome ? support::dump(**outcome) : outcome->error();
    };
    const std::string request = "Please migrate all templates from Klaviyo to Brevo";
    // The singular "template" is not read as a migration, so the turn is left to the normal chat
    // without an error.
    EXPECT_EQ(send("Please migrate the template from Klaviyo to Brevo"), "not a request");
    // Checked, then stopped at the source's key, before any remote call.
    EXPECT_EQ(send(request), "Provider key is unavailable in Keychain");
    // A grant for another context and, on the next line, no grant at all are both refused with the
    // code for a changed profile; a missing grant does not fall back to the account signed in.
    EXPECT_EQ(send(request, "en", "ctx-other"), "lanternix_profile_changed");
    EXPECT_EQ(send(request, "en", std::nullopt), "lanternix_profile_changed");
    {
        // Occupies the slot for this block alone. The later requests in this test need it free
        // again.
        auto busy = providers::migration::Running::acquire();
        EXPECT_EQ(send(request), "migration_busy");
    }

    // A second Klaviyo connection makes the source ambiguous. The question comes back as a normal
    // answer with no action and no edits, not as an error, so the user can simply reply in the
    // chat.
    providers::persist(world.folder(), {{"k-1", "klaviyo", "Shop", std::nullopt},
                                        {"k-2", "klaviyo", "Blog", std::nullopt},
                                        {"b-1", "brevo", "B", std::nullopt}});
    EXPECT_EQ(
        send(request),
        R"({"action":null,"edits":[],"message":"Which Klaviyo connection should I use? Repeat the migration )"
        R"(request with one connection name in quotes: Shop, Blog."})");
    EXPECT_EQ(
        send("Por favor migra las plantillas de Klaviyo a Brevo", "es"),
        R"({"action":null,"edits":[],"message":"¿Qué conexión de Klaviyo debo usar? Repite la solicitud con )"
        R"(un nombre entre comillas: Shop, Blog."})");
    // The quoted name settles the ambiguity regardless of case, and the turn gets as far as the
    // missing key again.
    EXPECT_EQ(send(R"(Please migrate all templates from Klaviyo "blog" to Brevo)"),
              "Provider key is unavailable in Keychain");

    // An empty list removes all the connections, so the answer now asks for both providers.
    providers::persist(world.folder(), {});
    EXPECT_EQ(send(request),
              R"({"action":null,"edits":[],"message":"Connect Klaviyo and Brevo in Settings → )"
              R"(Connections before migrating templates."})");
    // Every way out released both slots.
    EXPECT_TRUE(providers::migration::Running::acquire());
    EXPECT_TRUE(chat::Turn::acquire(turns, "main"));
}

// convert() rewrites the merge tags of one provider into those of another and lists the variables
// used. It refuses the whole text on the first tag it cannot carry over, so a template is not sent
// with tags the destination would show as plain text.
TEST(MergeTag, ConvertsBetweenDialects) {
    struct Case {
        std::string text;
        const char *source;
        const char *destination;
        std::string expected; // the text, or the error code
        // Sorted and without repeats, whatever the order in the text: "b", "a", "b" gives a and b.
        // Names the destination has built in are left out, as with Resend, where FIRST_NAME is
        // written but just "plan" is listed.
        std::vector<std::string> variables;
    };
    // A text of exactly the limit passes unchanged; the last row adds one byte and is refused as
    // too large.
    const std::string limit(providers::migration::CONVERT_LIMIT, 'a');
    // Text outside tags, including single braces and a stray closing brace, is copied as it is.
    // Nested names such as company.size survive for Klaviyo but are refused for Mailchimp and
    // Resend. Unsubscribe tags map to the destination's own form and add no variable; Kit has no
    // such form here and gives its own error code. Filters, empty name parts, names starting with
    // a digit and unclosed tags are refused.
    const std::vector<Case> cases = {
        {"", "klaviyo", "brevo", "", {}},
        {"no tags } here |* %}", "klaviyo", "brevo", "no tags } here |* %}", {}},
        {"Hi *|FNAME|*!", "mailchimp", "klaviyo", "Hi {{ person.first_name }}!", {"first_name"}},
        {"Hi {{ person.first_name }}", "klaviyo", "mailchimp", "Hi *|FNAME|*", {"first_name"}},
        {"{{ contact.FIRSTNAME }} {{contact.plan}}",
         "brevo",
         "resend",
         "{{{ FIRST_NAME }}} {{{ plan }}}",
         {"plan"}},
        {"{{  params.company.size  }}", "brevo", "klaviyo", "{{ person.company.size }}", {"company.size"}},
        {"{{ params.company.size }}", "brevo", "mailchimp", "migration_unsupported_merge_tag", {}},
        {"{{ params.company.size }}", "brevo", "resend", "migration_unsupported_merge_tag", {}},
        {"{{{ name }}}", "helo", "brevo", "{{ params.name }}", {"name"}},
        {"{{ name }}}", "helo", "brevo", "{{ params.name }}}", {"name"}},
        {"{% if x %}", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{% unsubscribe_link %}", "klaviyo", "helo", "{{{ helo: unsubscribe }}}", {}},
        {"{% unsubscribe_url %}", "customer_io", "beehiiv", "{{ unsubscribe_url }}", {}},
        {"{% unsubscribe_url %}", "brevo", "klaviyo", "migration_unsupported_merge_tag", {}},
        {"{{ unsubscribe }}", "brevo", "customer_io", "{% unsubscribe_url %}", {}},
        {"{{{ RESEND_UNSUBSCRIBE_URL }}}", "resend", "mailchimp", "*|UNSUB|*", {}},
        {"{{ unsubscribe_url }}", "beehiiv", "brevo", "{{ unsubscribe }}", {}},
        {"*|UNSUB|*", "mailchimp", "resend", "{{{ RESEND_UNSUBSCRIBE_URL }}}", {}},
        {"*|UNSUB|*", "mailchimp", "kit", "migration_unsubscribe_mapping_required", {}},
        {"{{ open", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{{ first_name|default:'there' }}", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{{ 1st }} ", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{{ a. }}", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{{ a..b }}", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{{ é }}", "klaviyo", "brevo", "migration_unsupported_merge_tag", {}},
        {"{{ FNAME }}", "klaviyo", "helo", "{{ first_name }}", {"first_name"}},
        {"{{{ EMAIL }}} {{ customer.zip }} {{ zip }}",
         "customer_io",
         "brevo",
         "{{ params.email }} {{ params.zip }} {{ params.zip }}",
         {"email", "zip"}},
        {"{{ b }}{{ a }}{{ b }}", "klaviyo", "resend", "{{{ b }}}{{{ a }}}{{{ b }}}", {"a", "b"}},
        {limit, "klaviyo", "brevo", limit, {}},
        {limit + "a", "klaviyo", "brevo", "migration_template_too_large", {}},
    };
    for (const auto &c : cases) {
        auto got = providers::migration::convert(c.text, c.source, c.destination);
        // Keeps the failure output short, since two rows hold texts as long as the limit.
        const std::string shown = c.text.substr(0, 60);
        // The expected field holds either the text or the code, so a row that wrongly fails or
        // wrongly succeeds shows up as a mismatch in the comparison it reaches.
        if (!got) {
            EXPECT_EQ(got.error(), c.expected) << shown;
            continue;
        }
        EXPECT_EQ(got->text, c.expected) << shown;
        EXPECT_EQ(got->variables, c.variables) << shown;
    }
}

TEST(MergeTag, LongTextsWithManyTags) {
    // 150,000 tags in 2,000,000 bytes, and delimiters that never occur: the scan stays linear.
    std::string text;
    // Each tag is 12 bytes, so the loop writes 1,800,000 bytes and the resize below pads with
    // 200,000 letters up to the limit.
    for (int i = 0; i < 150'000; ++i)
        text += "{{person.x}}";
    text.resize(providers::migration::CONVERT_LIMIT, 'a');
    auto got = providers::migration::convert(text, "klaviyo", "brevo");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->variables, std::vector<std::string>{"x"});
    // "{{ params.x }}" is 14 bytes, so the result is 2,100,000 + 200,000 = 2,300,000 bytes. That
    // is more than the limit, which thus applies to the input and not to the converted text.
    EXPECT_EQ(got->text.size(), 150'000u * 14 + 200'000);
    EXPECT_TRUE(got->text.starts_with("{{ params.x }}{{ params.x }}"));
}

// --- Runs against loopback fakes of the providers.

namespace mig = providers::migration;
using testing_support::RecordedRequest;
using testing_support::Reply;

// Reads at most 1 MiB. A failed read gives a marker text instead of an error, so a comparison with
// the expected content fails readably.
std::string file_text(const fs::path &path) {
    auto text = project::bounded_read(path, 1 << 20);
    return text ? *text : "<missing>";
}

// A Klaviyo source of `count` templates and a Brevo destination that creates whatever it is sent,
// unless a reply is scripted for a template name; every create body is kept.
struct RunWorld : MigrationWorld {
    FakeProviders providers;
    // Taken by the create handler while it touches the maps and the kept bodies. The tests
    // themselves do not lock: they set the maps before a run and read the bodies after it.
    std::mutex mutex;
    std::map<std::string, Reply> special; // template name -> reply of its create
    // Called while a create is being answered, after the body is kept and before the reply goes
    // out, which lets a test change the world at the moment when the request has already been
    // sent.
    std::map<std::string, std::function<void()>> on_create;
    std::vector<Json> created_bodies;
    // The steps of the latest run; run() clears them at its start.
    std::vector<mig::Step> steps;
    std::function<void(const mig::Step &)> on_step;
    // Raised before use, so the first template created gets 101. Scripted replies take no number.
    int next_id = 100;

    // A count of zero leaves the Klaviyo listing empty, for tests that read from another provider
    // or work with sessions directly.
    explicit RunWorld(int count = 5) {
        // Both keys have to be present, or a session would stop at the missing key as in the chat
        // test above.
        cloud.keychain.put(providers::keychain_service(), "k-1", "klaviyo-key");
        cloud.keychain.put(providers::keychain_service(), "b-1", "brevo-key");
        Json rows = Json::array();
        for (int i = 1; i <= count; ++i) {
            const std::string id = "t" + std::to_string(i), name = "Template " + std::to_string(i);
            rows.push_back({{"type", "template"}, {"id", id}, {"attributes", {{"name", name}}}});
            // Every template has its own detail reply, because the listing carries names but no
            // HTML. The tag in the HTML makes the conversion visible in the body that is sent.
            providers.server.script(
                "GET", "/api/templates/" + id,
                {Reply{.body = Json{{"data",
                                     {{"type", "template"},
                                      {"id", id},
                                      {"attributes",
                                       {{"name", name}, {"html", "<p>Hi {{ person.first_name }}</p>"}}}}}}
                                   .dump()}});
        }
        // The null next link ends the listing after one page. This single reply serves repeated
        // requests as well: the resume test lists three times from it.
        providers.server.script("GET", "/api/templates",
                                {Reply{.body = Json{{"data", rows}, {"links", {{"next", nullptr}}}}.dump()}});
        // The second sender's "active" is a string and not a boolean, so it does not count as
        // active. One sender remains and a chat turn need not ask which to use.
        providers.server.script(
            "GET", "/v3/senders",
            {Reply{
                .body =
                    R"({"senders":[{"id":7,"email":"a@x.io","active":true},{"id":8,"email":"b@x.io","active":"true"}]})"}});
        providers.server.on("POST", "/v3/smtp/templates", [this](const RecordedRequest &request) {
            auto body = *support::parse_json(request.body);
            std::function<void()> hook;
            // Held until the reply is returned, so also while the hook runs; a hook must therefore
            // not lock this mutex itself.
            std::lock_guard lock(mutex);
            // Kept before the reply is chosen, so bodies whose create is refused or dropped are
            // recorded too.
            created_bodies.push_back(body);
            const std::string name = body["templateName"];
            if (auto it = on_create.find(name); it != on_create.end())
                it->second();
            if (auto it = special.find(name); it != special.end())
                return it->second;
            // The id is a JSON number here, while the receipt stores it as a string: 101 becomes
            // "101".
            return Reply{.status = 201, .body = Json{{"id", ++next_id}}.dump()};
        });
    }
    // A fixed archive folder for runs started through run(); repeated runs find the same receipts
    // there. Chat turns derive the folder name from the connections instead.
    fs::path root() const { return folder() / "template-migrations" / "pair"; }
    // Folders are named by the hash of the template id, so an id from a provider is not used as a
    // path.
    fs::path template_folder(const std::string &id) const { return root() / support::sha256_hex(id); }
    // Counts create requests that reached the server, including refused and dropped ones; that is
    // how the tests show that nothing was sent twice.
    std::size_t posts() { return providers.server.count("POST", "/v3/smtp/templates"); }

    // Runs a migration below the chat layer: take a guard, open a session for both sides, then
    // execute. The destination argument does not pick the connection, which stays the second
    // account; a test for another destination must arrange the accounts so that the right one is
    // second.
    Result<mig::Report> run(std::string destination = "brevo", std::string source_provider = "klaviyo",
                            const std::vector<Json> *campaigns = nullptr) {
        steps.clear();
        auto records = *mig::accounts(folder());
        // The explicit this-> is needed because the new local variable already hides the member
        // function of the same name.
        auto guard = std::make_shared<const mig::Guard>(this->guard());
        // The guard takes the first account as its source. For another source provider a copy is
        // edited and wrapped again, because the shared guard is const and the sessions must be
        // opened with the guard that names the real source.
        if (source_provider != "klaviyo") {
            auto edited = *guard;
            for (const auto &record : records)
                if (record["provider"] == source_provider)
                    edited.source = record;
            guard = std::make_shared<const mig::Guard>(std::move(edited));
        }
        auto source = LX_TRY(mig::Session::open(folder(), guard->source, guard));
        auto target = LX_TRY(mig::Session::open(folder(), guard->destination, guard));
        mig::Remote remote(source, target, std::nullopt, std::nullopt);
        // A Brevo run gets sender 7 directly, without the choice a chat turn would make. The check
        // callback asks the same guard the sessions hold, and holds shared ownership of it.
        mig::Run run{source_provider,
                     destination,
                     root(),
                     destination == "brevo" ? std::optional<Json>(Json{{"id", 7}}) : std::nullopt,
                     campaigns,
                     [guard] { return guard->check(); },
                     [this](const mig::Step &step) {
                         // Recorded before the hook is called, so a hook that breaks the run still
                         // leaves its own step in the list.
                         steps.push_back(step);
                         if (on_step)
                             on_step(step);
                     }};
        return mig::execute(remote, run);
    }
};

TEST(MigrationRun, ResumesWithoutSendingAnUncertainUploadAgain) {
    RunWorld world;
    // The server closes the connection without an answer, so the client cannot know whether the
    // template was created.
    world.special["Template 3"] = Reply{.drop = true};
    auto first = world.run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->listed, 5u);
    // The counts add up to the listing: 2 created, 1 uncertain and 2 not attempted make 5. An
    // unavailable provider stops the run, so templates 4 and 5 are not tried.
    EXPECT_EQ(first->created, 2u);
    EXPECT_EQ(first->needs_attention, 1u);
    EXPECT_EQ(first->remaining, 2u);
    EXPECT_EQ(first->issues, std::vector<std::string>{"Template 3: provider_unavailable"});
    // The receipt is written as "uploading" before the request and becomes "saved" with the remote
    // id after the answer. Left in the first state, it tells a later run that a copy may already
    // exist.
    EXPECT_EQ(file_text(world.template_folder("t3") / "receipt.json"), "{\"state\":\"uploading\"}\n");
    EXPECT_EQ(file_text(world.template_folder("t1") / "receipt.json"),
              "{\"remote\":\"101\",\"source\":\"t1\",\"state\":\"saved\"}\n");
    EXPECT_EQ(world.steps.front(), (mig::Step{"fetching", std::nullopt, 0, 0}));
    // The closing step reports 5 of 5 although the run stopped early; its phase, "partial", is
    // what tells the two endings apart.
    EXPECT_EQ(world.steps.back(), (mig::Step{"partial", std::nullopt, 5, 5}));
    // Steps 1 to 4 belong to the first template; step 0 is the listing, sent before the total is
    // known. The done count rises when the template is copied, not while it is being worked on.
    const std::vector<mig::Step> first_template(world.steps.begin() + 1, world.steps.begin() + 5);
    EXPECT_EQ(first_template, (std::vector<mig::Step>{{"fetching", "Template 1", 0, 5},
                                                      {"transforming", "Template 1", 0, 5},
                                                      {"pushing", "Template 1", 0, 5},
                                                      {"copied", "Template 1", 1, 5}}));
    // The archive and the body sent: converted merge tags and the chosen sender.
    EXPECT_EQ(file_text(world.template_folder("t1") / "variables.json"), "[\n  \"first_name\"\n]\n");
    auto converted = support::parse_json(file_text(world.template_folder("t1") / "converted.json"));
    ASSERT_TRUE(converted);
    EXPECT_EQ((*converted)["html"], "<p>Hi {{ params.first_name }}</p>");
    EXPECT_EQ(support::dump(world.created_bodies[0]),
              R"({"htmlContent":"<p>Hi {{ params.first_name }}</p>","isActive":false,"sender":{"id":7},)"
              R"("subject":"","templateName":"Template 1"})");
    // Templates 1 and 2 and the dropped request for 3.
    EXPECT_EQ(world.posts(), 3u);

    // From here on template 3 would be accepted, so what keeps it from being sent again is its
    // receipt and not the server.
    world.special.clear();
    auto again = world.run();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(world.posts(), 5u); // templates 4 and 5 only
    // Templates 1 and 2 are skipped because of their saved receipts, 4 and 5 are created, and 3 is
    // reported as uncertain without a request.
    EXPECT_EQ(again->already_copied, 2u);
    EXPECT_EQ(again->created, 2u);
    EXPECT_EQ(again->remaining, 0u);
    EXPECT_EQ(again->issues, std::vector<std::string>{"Template 3: migration_upload_uncertain"});

    // A third run has nothing left to send: four saved receipts, and the uncertain one still waits
    // for a person to look at it.
    auto third = world.run();
    ASSERT_TRUE(third);
    EXPECT_EQ(world.posts(), 5u);
    EXPECT_EQ(third->already_copied, 4u);
    EXPECT_EQ(third->created, 0u);
}

// A refusal is a definite answer that nothing was created, so the receipt goes away and a later
// run may send the template again. Whether the run goes on depends on the cause: a rate limit
// would hit the next templates too, a bad template would not.
TEST(MigrationRun, RefusalsDeleteTheReceiptAndOnlySomeStopTheRun) {
    {
        RunWorld world;
        world.special["Template 2"] = Reply{.status = 429};
        auto report = world.run();
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->created, 1u);
        EXPECT_EQ(report->remaining, 3u);
        EXPECT_EQ(report->issues, std::vector<std::string>{"Template 2: rate_limited"});
        EXPECT_FALSE(fs::exists(world.template_folder("t2") / "receipt.json"));
        // Template 1 and the refused template 2; after the rate limit nothing more is sent, which
        // leaves three remaining.
        EXPECT_EQ(world.posts(), 2u);
    }
    {
        RunWorld world;
        world.special["Template 2"] = Reply{.status = 400, .body = "{}"};
        auto report = world.run();
        ASSERT_TRUE(report) << report.error();
        // Templates 1, 3, 4 and 5 are created, since a status of 400 concerns template 2 alone.
        EXPECT_EQ(report->created, 4u);
        EXPECT_EQ(report->needs_attention, 1u);
        EXPECT_EQ(report->remaining, 0u);
        EXPECT_FALSE(fs::exists(world.template_folder("t2") / "receipt.json"));
        // A refused template counts as dealt with, so the done count reaches 2 of 5 here, as it
        // would for a copy.
        EXPECT_NE(std::find(world.steps.begin(), world.steps.end(), mig::Step{"review", "Template 2", 2, 5}),
                  world.steps.end());
        // A later run tries the refused template again.
        world.special.clear();
        auto again = world.run();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->created, 1u);
        // Five creates in the first run and one in this: the four saved templates are not sent
        // again.
        EXPECT_EQ(world.posts(), 6u);
    }
}

TEST(MigrationRun, GuardFailuresAroundTheCreate) {
    {
        // Removed before the request: nothing was sent, so nothing is marked uncertain.
        RunWorld world;
        // The "pushing" step is reported before the create is sent, which makes it the last moment
        // to remove the destination without a request going out.
        world.on_step = [&](const mig::Step &step) {
            if (step.phase == "pushing")
                providers::persist(world.folder(), {{"k-1", "klaviyo", "Shop", std::nullopt}});
        };
        auto report = world.run();
        // A failed guard ends the run with an error and no report, unlike a provider's refusal,
        // which is counted in the report.
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), "connection_unavailable");
        // The conversion is archived before the push, so it is kept although the upload did not
        // take place.
        EXPECT_TRUE(fs::exists(world.template_folder("t1") / "converted.json"));
        EXPECT_FALSE(fs::exists(world.template_folder("t1") / "receipt.json"));
        EXPECT_EQ(world.posts(), 0u);
    }
    {
        // Removed while the create was answered: the new template's id is kept.
        RunWorld world;
        // The hook runs inside the server's handler, so the create has been received and is about
        // to succeed when the connection disappears.
        world.on_create["Template 1"] = [&] {
            providers::persist(world.folder(), {{"k-1", "klaviyo", "Shop", std::nullopt}});
        };
        auto report = world.run();
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error(), "connection_unavailable");
        // The receipt is saved before the guard's failure is returned. Without that order the new
        // template's id would be lost and a repeat could not tell that the copy exists.
        EXPECT_EQ(file_text(world.template_folder("t1") / "receipt.json"),
                  "{\"remote\":\"101\",\"source\":\"t1\",\"state\":\"saved\"}\n");
    }
}

// After a 503 the template may or may not exist, so the receipt stays and the run stops with four
// left. A 404 is a clear refusal: the receipt is dropped and the other four are copied.
TEST(MigrationRun, DraftDestinationFailuresKeepOrDropTheReceipt) {
    struct Case {
        int status;
        const char *issue;
        bool receipt_kept;
        std::uint64_t remaining;
    };
    for (const auto &c : {Case{503, "Template 1: provider_unavailable", true, 4},
                          Case{404, "Template 1: provider_rejected", false, 0}}) {
        RunWorld world;
        provider_drafts::Account account{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                         *provider_drafts::Provider::from("mailchimp"), "Audience", "us1",
                                         false};
        ASSERT_TRUE(
            provider_drafts::register_account(world.folder() / "provider-drafts", account, "mc-key-us1"));
        // Without Brevo the registered Mailchimp account becomes the second account, and so the
        // destination that guard() and run() use.
        providers::persist(world.folder(), {{"k-1", "klaviyo", "Shop", std::nullopt}});
        // Fails just the create whose body contains "Template 1". With five templates no other
        // name contains that text; from ten on, "Template 10" would match too.
        world.providers.server.on("POST", "/3.0/templates", [&](const RecordedRequest &request) {
            return request.body.find("Template 1") != std::string::npos ? Reply{.status = c.status}
                                                                        : Reply{.body = R"({"id":55})"};
        });
        auto report = world.run("mailchimp");
        ASSERT_TRUE(report) << report.error();
        EXPECT_EQ(report->issues, std::vector<std::string>{c.issue});
        EXPECT_EQ(report->remaining, c.remaining) << c.status;
        EXPECT_EQ(fs::exists(world.template_folder("t1") / "receipt.json"), c.receipt_kept) << c.status;
        if (c.receipt_kept) {
            EXPECT_EQ(file_text(world.template_folder("t1") / "receipt.json"), "{\"state\":\"uploading\"}\n");
        }
    }
}

TEST(MigrationRun, MailchimpSourceFallsBackToCampaignHtml) {
    // No Klaviyo templates are needed. Brevo stays the second account and thus the destination,
    // while run() looks up the Mailchimp account as the source.
    RunWorld world(0);
    provider_drafts::Account account{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                     *provider_drafts::Provider::from("mailchimp"), "Audience", "us1", false};
    ASSERT_TRUE(provider_drafts::register_account(world.folder() / "provider-drafts", account, "mc-key-us1"));
    auto &server = world.providers.server;
    // Two pages, the second repeating a template of the first.
    server.on("GET", "/3.0/templates", [](const RecordedRequest &request) {
        // The second page is asked for by the number of rows received so far, three, and not by a
        // page size.
        const bool second = request.query.find("offset=3") != std::string::npos;
        // Template 13 comes on both pages, and its first row has no name. Five rows thus stand for
        // four templates, which is also the total the server states.
        Json rows = second ? Json::parse(R"([{"id":13,"name":"Three"},{"id":14,"name":"Four"}])")
                           : Json::parse(R"([{"id":11,"name":"One"},{"id":12,"name":"Two"},{"id":13}])");
        return Reply{.body = Json{{"templates", rows}, {"total_items", 4}}.dump()};
    });
    server.script("GET", "/3.0/templates/11", {Reply{.body = R"({"id":11,"name":"One","html":"<p>1</p>"})"}});
    // Templates 12 and 13 have no HTML of their own. For 12 a campaign can supply it, for 13 there
    // is none. Template 14 does have HTML but is marked as linked, which rules it out.
    server.script("GET", "/3.0/templates/12", {Reply{.body = R"({"id":12,"name":"Two"})"}});
    server.script("GET", "/3.0/templates/13", {Reply{.body = R"({"id":13,"name":"Three"})"}});
    server.script("GET", "/3.0/templates/14",
                  {Reply{.body = R"({"id":14,"name":"Four","html":"<p>4</p>","is_linked":true})"}});
    server.script("GET", "/3.0/campaigns/c9/content",
                  {Reply{.body = R"({"html":"<p>from a campaign</p>"})"}});
    // Both campaigns use template 12. The first in the list is taken, so the caller has to pass
    // them with the preferred one first.
    const std::vector<Json> campaigns = {
        Json::parse(R"({"id":"c9","settings":{"template_id":12,"subject_line":"Sub"}})"),
        Json::parse(R"({"id":"c1","settings":{"template_id":12,"subject_line":"Older"}})")};

    auto report = world.run("brevo", "mailchimp", &campaigns);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->listed, 4u);
    // Template 11 from its own HTML and template 12 from the campaign.
    EXPECT_EQ(report->created, 2u);
    // The first listing of template 13 wins, and it named no template: the id stands for the name.
    EXPECT_EQ(report->issues, (std::vector<std::string>{"13: migration_mailchimp_export_required",
                                                        "Four: migration_linked_or_multilingual"}));
    // The content of the second campaign is not even requested once the first has supplied the
    // HTML.
    EXPECT_EQ(server.count("GET", "/3.0/campaigns/c1/content"), 0u);
    auto original = support::parse_json(file_text(world.template_folder("12") / "original.json"));
    ASSERT_TRUE(original);
    // The subject comes from the campaign as well, and the origin says so, which keeps the archive
    // from passing for an export of the original template.
    EXPECT_EQ(support::dump(*original),
              R"({"id":"12","name":"Two","subject":"Sub","html":"<p>from a campaign</p>","text":null,)"
              R"("origin":"Mailchimp campaign c9; campaign content, not original template export"})");
    // Without HTML nothing was uploaded, so no receipt blocks a later run.
    EXPECT_FALSE(fs::exists(world.template_folder("13") / "receipt.json"));
    EXPECT_TRUE(mig::summary(*report, "mailchimp", "brevo", false).contains("\nMailchimp copies use"));
}

// A beehiiv destination: the publication is asked for unless the account has one or the request
// names one in quotes, and it decides the collection the templates go to.
TEST(MigrationChat, AsksForTheBeehiivPublication) {
    RunWorld world(1);
    provider_drafts::Account account{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                     *provider_drafts::Provider::from("beehiiv"), "News", "", false};
    ASSERT_TRUE(provider_drafts::register_account(world.folder() / "provider-drafts", account, "bh-key"));
    auto &server = world.providers.server;
    // Two publications leave the choice open. Just the second one's collection accepts a create
    // below, so a wrong choice could not succeed.
    server.script("GET", "/v2/publications",
                  {Reply{.body = R"({"data":[{"id":"pub_1","name":"Weekly"},{"id":"pub_2","name":"Daily"}],)"
                                 R"("total_pages":1})"}});
    server.script("POST", "/v2/publications/pub_2/post_templates",
                  {Reply{.body = R"({"data":{"id":"pt_9"}})"}});
    shell::HeadlessApp app;
    chat::ActiveTurns turns;
    auto send = [&](std::string message, std::string locale = "en") -> std::string {
        chat::SendRequest request{.root = (world.home / "project").string(),
                                  .service = chat::Service{chat::Service::openai},
                                  .locale = std::move(locale),
                                  .messages = {chat::Message{chat::Role::user, std::move(message)}},
                                  .grantContext = std::string("ctx-1")};
        auto outcome = mig::chat({app, world.workspace, turns, "main", request});
        if (!outcome)
            return "not a request";
        // Only the message is compared here; the action and edits of an answer are covered by the
        // earlier chat test.
        return *outcome ? (**outcome)["message"].get<std::string>() : outcome->error();
    };
    EXPECT_EQ(send("Please migrate all templates from Klaviyo to beehiiv"),
              "Which beehiiv publication should I use? Repeat the migration request with its name in quotes: "
              "Weekly, Daily.");
    EXPECT_EQ(
        send("Por favor migra las plantillas de Klaviyo a beehiiv", "es"),
        "¿Qué publicación de beehiiv debo usar? Repite la solicitud con su nombre entre comillas: Weekly, "
        "Daily.");
    // The question comes before the Klaviyo templates are listed, so an unclear request costs no
    // work on the source.
    EXPECT_EQ(server.count("GET", "/api/templates"), 0u);
    // The quoted name is matched without regard to case: "daily" finds "Daily".
    EXPECT_EQ(send(R"(Please migrate all templates from Klaviyo to beehiiv "daily")"),
              "Done! Copied 1 templates from Klaviyo to beehiiv. 0 already copied; 0 need attention.");
    auto posts = server.requests();
    auto sent = std::find_if(posts.begin(), posts.end(), [](const auto &r) { return r.method == "POST"; });
    ASSERT_NE(sent, posts.end());
    EXPECT_EQ(sent->path, "/v2/publications/pub_2/post_templates");
    // The archive of this pair names the publication.
    const std::string pair = support::dump(Json::array({"k-1", account.id, nullptr, "pub_2"}));
    EXPECT_TRUE(fs::exists(world.folder() / "template-migrations" / support::sha256_hex(pair) /
                           support::sha256_hex("t1") / "receipt.json"));
}

// list_page() checks one reply and works out the cursor of the next page, or none at the end. It
// makes no request itself, so every rule can be tried with a small reply.
TEST(MigrationSession, ListPagesByEachProvidersRule) {
    FakeProviders hosts; // Klaviyo's next links must name the API host the requests go to
    const std::string klaviyo = "https://klaviyo.fixture-img.net/api/templates/?page%5Bcursor%5D=abc";
    struct Case {
        const char *provider;
        Json reply;
        // The cursor the reply was asked for with; std::nullopt stands for the first page.
        std::optional<std::string> cursor;
        std::string expected; // next cursor, "-" for none, or the error
    };
    // One row is enough for most cases, because the rules go by counts, flags and links.
    const Json row = {{"id", "a"}, {"name", "A"}};
    // Mailchimp, Brevo and Helo count rows: cursor 249 plus one row reaches the total of 250 and
    // ends, 100 goes on to 101. Beehiiv and Customer.io number pages from 1; a page size of 50
    // fits the latter's cases, as 2 x 50 is below 120 but not below 100. Resend continues after
    // the last id. Klaviyo's cursor comes out of the next link, whose host and path must match. An
    // empty page that promises more is an error, since following it could loop without end.
    const std::vector<Case> cases = {
        {"mailchimp", {{"templates", {row}}, {"total_items", 250}}, "249", "-"},
        {"mailchimp", {{"templates", {row}}, {"total_items", 250}}, "100", "101"},
        {"mailchimp", {{"templates", Json::array()}, {"total_items", 250}}, "100", "migration_pagination"},
        {"mailchimp", {{"total_items", 1}}, std::nullopt, "unexpected_response"},
        {"beehiiv", {{"data", {row}}, {"total_pages", 3}}, std::nullopt, "2"},
        {"beehiiv", {{"data", {row}}, {"total_pages", 3}}, "3", "-"},
        {"beehiiv", {{"data", Json::array()}, {"total_pages", 0}}, std::nullopt, "-"},
        {"beehiiv", {{"data", {row}}, {"total_pages", -1}}, std::nullopt, "unexpected_response"},
        {"customer_io", {{"emails", {row}}, {"meta", {{"pagination", {{"total", 120}}}}}}, std::nullopt, "2"},
        {"customer_io", {{"emails", {row}}, {"meta", {{"pagination", {{"total", 120}}}}}}, "2", "3"},
        {"customer_io", {{"emails", {row}}, {"meta", {{"pagination", {{"total", 120}}}}}}, "3", "-"},
        {"customer_io", {{"emails", {row}}, {"meta", {{"pagination", {{"total", 100}}}}}}, "2", "-"},
        {"brevo", Json::object(), std::nullopt, "-"},
        {"brevo", {{"templates", Json::array()}, {"count", 10}}, std::nullopt, "migration_pagination"},
        {"brevo", {{"templates", {row}}, {"count", 10}}, "+5", "6"},
        {"brevo", {{"templates", {row}}, {"count", 10}}, "-5", "invalid_cursor"},
        {"brevo", {{"templates", {row}}, {"count", 10}}, "", "invalid_cursor"},
        {"brevo", {{"templates", {row}}}, std::nullopt, "unexpected_response"},
        {"helo", {{"results", {row}}, {"totalCount", 2}}, std::nullopt, "1"},
        {"klaviyo", {{"data", {row}}, {"links", {{"next", klaviyo}}}}, std::nullopt, "abc"},
        {"klaviyo", {{"data", {row}}, {"links", {{"next", nullptr}}}}, std::nullopt, "-"},
        {"klaviyo",
         {{"data", {row}},
          {"links", {{"next", "https://elsewhere.fixture-img.net/api/templates?page%5Bcursor%5D=x"}}}},
         std::nullopt,
         "migration_pagination"},
        {"klaviyo",
         {{"data", {row}},
          {"links", {{"next", "https://klaviyo.fixture-img.net/api/other?page%5Bcursor%5D=x"}}}},
         std::nullopt,
         "migration_pagination"},
        {"resend", {{"data", {{{"id", 42}}}}, {"has_more", true}}, std::nullopt, "42"},
        {"resend", {{"data", Json::array()}, {"has_more", true}}, std::nullopt, "migration_pagination"},
        {"resend", {{"data", {row}}, {"has_more", "yes"}}, std::nullopt, "unexpected_response"},
        {"kit", Json::object(), std::nullopt, "operation_disabled"},
    };
    for (const auto &c : cases) {
        auto page = mig::list_page(c.provider, c.reply, c.cursor);
        const std::string shown =
            std::string(c.provider) + " " + c.reply.dump() + " " + c.cursor.value_or("none");
        if (!page) {
            EXPECT_EQ(page.error(), c.expected) << shown;
            continue;
        }
        // A dash stands for the last page, so a missing cursor can be compared like any other.
        EXPECT_EQ(page->next.value_or("-"), c.expected) << shown;
    }
    // Summaries: Klaviyo's names sit in the attributes, Brevo's under "templateName".
    auto klaviyo_page = mig::list_page(
        "klaviyo", {{"data", {{{"id", "k"}, {"attributes", {{"name", "K"}}}}}}, {"links", nullptr}},
        std::nullopt);
    // Null in place of the whole links object is accepted as the end of the listing.
    ASSERT_TRUE(klaviyo_page);
    EXPECT_EQ(support::dump(klaviyo_page->items[0]), R"({"id":"k","name":"K"})");
    auto brevo_page = mig::list_page(
        "brevo", {{"templates", {{{"id", 3}, {"templateName", "B"}}}}, {"count", 1}}, std::nullopt);
    ASSERT_TRUE(brevo_page);
    // The summary keeps the id in the type the provider sent, a number here; the different name
    // fields are brought under "name".
    EXPECT_EQ(support::dump(brevo_page->items[0]), R"({"id":3,"name":"B"})");
    // Beehiiv's templates live under a publication, so without one there is no path to give.
    EXPECT_EQ(mig::collection("beehiiv", std::nullopt).error(), "migration_publication_required");
    EXPECT_EQ(mig::collection("kit", std::nullopt).error(), "operation_disabled");
}

TEST(MigrationSession, DraftListingsAndStatuses) {
    RunWorld world(0);
    provider_drafts::Account account{"0f8fad5b-d9cb-469f-a165-70867728950e",
                                     *provider_drafts::Provider::from("mailchimp"), "Audience", "us1", false};
    ASSERT_TRUE(provider_drafts::register_account(world.folder() / "provider-drafts", account, "mc-key-us1"));
    world.providers.server.on("GET", "/3.0/campaigns", [](const RecordedRequest &request) {
        Json rows = Json::array();
        // The first two pages hold 100 rows and the one at offset 200 holds the last 50, which
        // together make the stated total of 250.
        const bool last = request.query.find("offset=200") != std::string::npos;
        for (int i = 0; i < (last ? 50 : 100); ++i)
            rows.push_back({{"id", "c" + std::to_string(i)}});
        return Reply{.body = Json{{"campaigns", rows}, {"total_items", 250}}.dump()};
    });
    auto guard = std::make_shared<const mig::Guard>(world.guard());
    auto records = *mig::accounts(world.folder());
    // The draft account follows the two stored connections, so it has index 2 here.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2]["kind"], "draft");
    auto session = mig::Session::open(world.folder(), records[2], guard);
    ASSERT_TRUE(session) << session.error();
    auto all = mig::pages(*session, "/3.0/campaigns", "campaigns", true);
    ASSERT_TRUE(all) << all.error();
    // The ids start again at c0 on every page, yet all 250 rows are returned: pages() joins pages
    // and does not drop repeats.
    EXPECT_EQ(all->size(), 250u);
    std::vector<std::string> queries;
    // The rest of the query, from the sort field on, is cut off so that the comparison shows just
    // the paging.
    for (const auto &request : world.providers.server.requests())
        if (request.path == "/3.0/campaigns")
            queries.push_back(request.query.substr(0, request.query.find("&sort_field")));
    EXPECT_EQ(queries, (std::vector<std::string>{"count=100&offset=0", "count=100&offset=100",
                                                 "count=100&offset=200"}));

    // A 202 is a success in HTTP terms but carries no finished result, so the session reports it
    // as an error of its own. The two client errors 404 and 409 share one code, while 401 and 429
    // are told apart.
    for (auto [status, code] : std::vector<std::pair<int, std::string>>{{202, "verification_pending"},
                                                                        {429, "rate_limited"},
                                                                        {404, "provider_rejected"},
                                                                        {409, "provider_rejected"},
                                                                        {401, "provider_permission"},
                                                                        {503, "provider_unavailable"}}) {
        // Scripting the same path again replaces the reply for the next status.
        world.providers.server.script("GET", "/3.0/templates/x", {Reply{.status = status, .body = "{}"}});
        EXPECT_EQ(session->call({"GET", "/3.0/templates/x", {}, std::nullopt}).error(), code) << status;
    }
    Json bad = records[2];
    // The id of a draft account must have the form of a UUID and is checked when the session is
    // opened.
    bad["id"] = "not-a-uuid";
    EXPECT_EQ(mig::Session::open(world.folder(), bad, guard).error(), "invalid_identifier");
}

TEST(MigrationSummary, EnglishAndSpanish) {
    mig::Report report;
    report.listed = 40;
    report.created = 5;
    report.already_copied = 2;
    // The counts add up to the listing, 5 + 2 + 31 + 2 = 40. The summary adds the templates not
    // attempted to those needing attention, 31 + 2 = 33.
    report.needs_attention = 31;
    report.remaining = 2;
    // From the second issue on, the name itself contains ": ", as in "T1: x". The code must
    // therefore be split off at the last separator, or "x" would be taken for part of it.
    for (int i = 0; i < 30; ++i)
        report.issues.push_back("T" + std::to_string(i) +
                                (i == 0 ? ": rate_limited" : ": x: provider_rejected"));
    auto english = mig::summary(report, "klaviyo", "brevo", false);
    EXPECT_TRUE(
        english.starts_with("Migration finished with issues. Copied 5 templates from Klaviyo to Brevo. 2 "
                            "already copied; 33 need attention.\n\n- T0: The provider reached its request "
                            "limit. Wait and repeat the request to continue.\n- T1: x: The provider "
                            "rejected this template."))
        << english;
    // 31 templates need attention but 30 issues are listed, so one is left to mention. The two
    // that were not attempted have their own sentence.
    EXPECT_TRUE(english.ends_with("\nStopped before attempting 2 remaining templates. Repeat the request to "
                                  "continue.\n1 additional templates need attention."))
        << english;
    auto spanish = mig::summary(report, "klaviyo", "brevo", true);
    EXPECT_TRUE(
        spanish.starts_with("La migración terminó con incidencias. Se copiaron 5 plantillas de Klaviyo a "
                            "Brevo. 2 ya copiadas; 33 necesitan atención.\n\n- T0: Se alcanzó"))
        << spanish;
    EXPECT_TRUE(
        spanish.ends_with("\nSe detuvo antes de intentar otras 2 plantillas. Repite la solicitud para "
                          "continuar.\nOtras 1 plantillas necesitan atención."))
        << spanish;
    // A report without issues begins with "Done!", even when nothing was copied. The note on
    // campaign HTML follows from Mailchimp being the source and is missing for Klaviyo below.
    EXPECT_EQ(
        mig::summary(mig::Report{}, "mailchimp", "brevo", false),
        "Done! Copied 0 templates from Mailchimp to Brevo. 0 already copied; 0 need attention.\nMailchimp "
        "copies use the most recent matching campaign HTML where available; campaign content may differ "
        "from the saved template.");
    EXPECT_EQ(mig::summary(mig::Report{}, "klaviyo", "helo", true),
              "¡Listo! Se copiaron 0 plantillas de Klaviyo a Helo. 0 ya copiadas; 0 necesitan atención.");
}

TEST(MigrationPayload, PerDestination) {
    // The same template goes through each destination's rules; the last two fields are empty and
    // leave no trace in the payloads below.
    mig::Template t{"t1", "Welcome", "Hi", "<p>x</p>", std::nullopt, std::nullopt};
    EXPECT_EQ(support::dump(*mig::create_payload(t, "beehiiv", {})),
              R"({"body_content":"<p>x</p>","email_settings":{"email_subject_line":"Hi"},"name":"Welcome"})");
    // Mailchimp's payload has no place for the subject, so "Hi" is left out, whereas beehiiv's
    // carries it.
    EXPECT_EQ(support::dump(*mig::create_payload(t, "mailchimp", {})),
              R"({"html":"<p>x</p>","name":"Welcome"})");
    EXPECT_EQ(mig::create_payload(t, "kit", {}).error(), "migration_unsupported");
    // Resend refuses this variable name although it is well formed; the list of 50 other names
    // further down is accepted.
    EXPECT_EQ(mig::create_payload(t, "resend", {"contact"}).error(), "migration_unsupported_merge_tag");
    std::vector<std::string> many;
    // Makes 51 variables, one more than Resend accepts; removing the last leaves exactly 50, which
    // pass.
    for (int i = 0; i < 51; ++i)
        many.push_back("v" + std::to_string(i));
    EXPECT_EQ(mig::create_payload(t, "resend", many).error(), "migration_unsupported_merge_tag");
    many.pop_back();
    EXPECT_TRUE(mig::create_payload(t, "resend", many));
    auto long_name = t;
    // Helo accepts names of up to 64 characters: 65 is refused with the code for a template that
    // is too large, and 64 passes.
    long_name.name = std::string(65, 'n');
    EXPECT_EQ(mig::create_payload(long_name, "helo", {}).error(), "migration_template_too_large");
    long_name.name = std::string(64, 'n');
    EXPECT_TRUE(mig::create_payload(long_name, "helo", {}));
    auto blank = t;
    // HTML made up of white space counts as no HTML, so no blank template is created.
    blank.html = " \n";
    EXPECT_EQ(mig::create_payload(blank, "brevo", {}).error(), "no_editable_provider_html");
    // An id may have up to 128 characters and no slash, which would otherwise change the path of
    // the request it is put into.
    EXPECT_FALSE(mig::safe_id(std::string(129, 'a')));
    EXPECT_FALSE(mig::safe_id("a/b"));
    EXPECT_TRUE(mig::safe_id(std::string(128, 'a')));
}

// The whole turn: events, the sender question, the summary, the stop sentence, and a repeat that
// finds the same archive.
TEST(MigrationChat, RunsAndResumesInTheSameArchive) {
    RunWorld world(2);
    shell::HeadlessApp app;
    shell::WindowConfig window;
    window.label = "main";
    // The window carries the label that is passed to the turn, and the progress events are
    // addressed to it.
    app.create_window(window);
    chat::ActiveTurns turns;
    // The migration id is given in braces and with capitals on purpose; the events must carry it
    // in lower case without braces.
    auto send = [&](std::string message, std::string locale = "en") -> std::string {
        chat::SendRequest request{.root = (world.home / "project").string(),
                                  .service = chat::Service{chat::Service::openai},
                                  .locale = std::move(locale),
                                  .messages = {chat::Message{chat::Role::user, std::move(message)}},
                                  .grantContext = std::string("ctx-1"),
                                  .migrationId = "{AAAAAAAA-0000-4000-8000-00000000000A}"};
        auto outcome = mig::chat({app, world.workspace, turns, "main", request});
        if (!outcome)
            return "not a request";
        return *outcome ? (**outcome)["message"].get<std::string>() : outcome->error();
    };
    const std::string request = "Please migrate all templates from Klaviyo to Brevo";
    // Template 2 is the last one, so the rate limit leaves nothing remaining and the answer has no
    // sentence about templates not attempted.
    world.special["Template 2"] = Reply{.status = 429};
    EXPECT_EQ(send(request),
              "Migration finished with issues. Copied 1 templates from Klaviyo to Brevo. 0 already "
              "copied; 1 need attention.\n\n- Template 2: The provider reached its request limit. "
              "Wait and repeat the request to continue.");
    auto events = app.events_named("lanternix:template-migration");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].target, "main");
    // The first event goes out before the listing, hence no template name and a total of 0. The
    // providers appear under their display names, not their ids.
    EXPECT_EQ(support::dump(events[0].payload),
              R"({"id":"aaaaaaaa-0000-4000-8000-00000000000a","source":"Klaviyo",)"
              R"("step":{"phase":"fetching","template":null,"done":0,"total":0},"target":"Brevo"})");
    EXPECT_EQ(events.back().payload["step"]["phase"], "partial");

    world.special.clear();
    // The wording and the language differ from the first request, but the connections are the
    // same. The run must find the earlier receipts, skip template 1 and send just template 2.
    EXPECT_EQ(send("Por favor migra las plantillas de Klaviyo a Brevo", "es"),
              "¡Listo! Se copiaron 1 plantillas de Klaviyo a Brevo. 1 ya copiadas; 0 necesitan atención.");
    std::size_t roots = 0;
    for ([[maybe_unused]] const auto &entry : fs::directory_iterator(world.folder() / "template-migrations"))
        ++roots;
    // One folder after two turns shows that neither the message nor the locale goes into the
    // archive's name.
    EXPECT_EQ(roots, 1u);
    // Two creates in the first turn, one of them refused, and one in the second.
    EXPECT_EQ(world.posts(), 3u);

    // Two active senders and neither named: the question; a named one is used.
    world.providers.server.script(
        "GET", "/v3/senders",
        {Reply{
            .body =
                R"({"senders":[{"id":7,"email":"a@x.io","active":true},{"id":8,"email":"b@x.io","active":true}]})"}});
    EXPECT_EQ(send(request),
              "Repeat the request with the verified Brevo sender email to use for these templates.");
    // The address in the message settles the sender. Both templates still count as copied although
    // the sender is not the one used before, so a change of sender does not cause a second upload.
    EXPECT_EQ(send(request + " from b@x.io"),
              "Done! Copied 0 templates from Klaviyo to Brevo. 2 already copied; 0 "
              "need attention.");
    // A reply without the list of senders is an error, not an empty list, so the user is not asked
    // to choose among none.
    world.providers.server.script("GET", "/v3/senders", {Reply{.body = R"({"nothing":[]})"}});
    EXPECT_EQ(send(request), "unexpected_response");

    // A listing that fails stops the run with the sentence that invites a repeat.
    world.providers.server.script("GET", "/v3/senders",
                                  {Reply{.body = R"({"senders":[{"id":7,"active":true}]})"}});
    world.providers.server.script("GET", "/api/templates", {Reply{.status = 429}});
    EXPECT_EQ(send(request),
              "Migration stopped: rate_limited. Originals and completed copies are retained; repeat "
              "the same request to resume safely.");
    // The message is the English one, but the answer follows the locale of the request.
    EXPECT_EQ(send(request, "es"),
              "Migración detenida: rate_limited. Se conservan los originales y las copias "
              "completadas; repite la solicitud para continuar.");
    // Every way out released both slots.
    EXPECT_TRUE(mig::Running::acquire());
    EXPECT_TRUE(chat::Turn::acquire(turns, "main"));
}

} // namespace
