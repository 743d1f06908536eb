// Template migration requests: reading a request from a chat message, the choice of connections,
// the guard, the one-migration slot, and merge-tag conversion between the providers' dialects.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "chat/chat_services.h"
#include "chat/chat_turn.h"
#include "cloud/connection_profiles.h"
#include "context/build_info_testing.h"
#include "platform/shell_headless.h"
#include "project/project.h"
#include "providers/migration.h"
#include "providers/providers_connections.h"
#include "support/data_home.h"
#include "support/fake_cloud.h"
#include "support/temp_project.h"

namespace {

namespace fs = std::filesystem;
using providers::migration::Intent;
using support::Json;

TEST(MigrationIntent, ReadsRequestsAndNothingElse) {
    // An empty expected value means the message must not be taken as a migration request.
    struct Case {
        std::string message;
        std::optional<std::pair<const char *, const char *>> expected;
    };
    // The bare word "only" makes a request unacceptable, as in the "only the newest" case below.
    // Inside quotes it is part of a connection name and must not count.
    const std::string quoted_only = R"(Please migrate all templates from Klaviyo "Only shop" to Brevo)";
    // The prepositions decide the direction, so "to Brevo from Mailchimp" and "from Mailchimp to
    // Brevo" give the same pair. Questions, negations, a singular "template", a third provider and
    // extra instructions are all refused, since a wrong match would start a migration nobody asked
    // for. The last two cases pin the length limit: the sentence with its final space is 40 bytes,
    // so 3,960 more make 4,000, which is accepted, and 4,001 is refused.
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
        if (!c.expected) {
            EXPECT_FALSE(got) << c.message;
            continue;
        }
        ASSERT_TRUE(got) << c.message;
        // The intent keeps the message exactly as typed, with its case and outer spaces. Selection
        // later looks in that text for a quoted connection name.
        EXPECT_EQ(*got, (Intent{c.expected->first, c.expected->second, c.message})) << c.message;
    }
}

TEST(MigrationIntent, WholeWordsInAnyScript) {
    using providers::migration::word;
    // The result is the byte offset of the first whole-word match. In "kits kit" the match at 0 is
    // followed by a letter, so the search goes on and finds 5.
    EXPECT_EQ(word("a kit b", "kit"), 2u);
    EXPECT_EQ(word("kits kit", "kit"), 5u);
    EXPECT_EQ(word("kit_x", "kit"), 0u); // "_" is no letter
    // Letters outside ASCII count as letters too, so an accented one directly before the word
    // blocks the match.
    EXPECT_EQ(word("ékit", "kit"), std::nullopt);
    EXPECT_EQ(word("kit٣", "kit"), std::nullopt); // an Arabic-Indic digit
    EXPECT_EQ(word("", "kit"), std::nullopt);
}

TEST(MigrationSelect, NamesWhatIsMissingOrAmbiguous) {
    auto record = [](const char *id, const char *provider, const char *name) {
        return Json{
            {"id", id}, {"provider", provider}, {"kind", "template"}, {"name", name}, {"region", nullptr}};
    };
    const Intent klaviyo_to_brevo{"klaviyo", "brevo", "Migrate templates from Klaviyo to Brevo"};
    // Selection returns either a pair of connections or a message for the user. std::get throws if
    // the pair came back instead, which fails the test.
    auto message = [](const auto &result) { return std::get<std::string>(result); };
    using providers::migration::select;
    // With no connections both providers are named; with only Brevo present, the Spanish case
    // below names just Klaviyo.
    EXPECT_EQ(message(select(klaviyo_to_brevo, {}, "en")),
              "Connect Klaviyo and Brevo in Settings → Connections before migrating templates.");
    EXPECT_EQ(message(select(klaviyo_to_brevo, {record("b", "brevo", "B")}, "es")),
              "Conecta Klaviyo en Ajustes → Conexiones antes de migrar plantillas.");
    // Two Klaviyo records make the source ambiguous, while the single Brevo record needs no
    // choice. The question lists the names in the order of the records.
    const std::vector<Json> two = {record("s", "klaviyo", "Shop"), record("x", "klaviyo", "Blog"),
                                   record("b", "brevo", "B")};
    EXPECT_EQ(
        message(select(klaviyo_to_brevo, two, "en")),
        "Which Klaviyo connection should I use? Repeat the migration request with one connection name in "
        "quotes: Shop, Blog.");
    EXPECT_EQ(
        message(select(klaviyo_to_brevo, two, "es")),
        "¿Qué conexión de Klaviyo debo usar? Repite la solicitud con un nombre entre comillas: Shop, Blog.");
    // Index 0 holds the chosen pair, source first. The quoted "SHOP" matches the name "Shop"
    // regardless of case and settles the Klaviyo side.
    auto chosen = std::get<0>(
        select(Intent{"klaviyo", "brevo", R"(Migrate templates from Klaviyo "SHOP" to Brevo)"}, two, "en"));
    EXPECT_EQ(chosen.first["id"], "s");
    EXPECT_EQ(chosen.second["id"], "b");
}

TEST(MigrationText, ExplanationsAndGates) {
    using providers::migration::explanation;
    // The second argument selects Spanish when true. Different codes may share one text, as these
    // two do.
    EXPECT_EQ(explanation("provider_timeout", false), explanation("provider_unavailable", false));
    EXPECT_EQ(explanation("rate_limited", true),
              "Se alcanzó el límite de solicitudes. Espera y repite la solicitud para continuar.");
    // Codes are compared exactly: the trailing space makes this an unknown code, which gets the
    // general text instead of the rate-limit one.
    EXPECT_EQ(explanation("rate_limited ", false),
              "The provider could not complete this operation. Review the template before retrying.");
    using providers::migration::require_with;
    EXPECT_TRUE(require_with("klaviyo", "brevo"));
    // Kit is refused here as a source and Inflection below as a destination, so both ends of the
    // pair are checked. An unknown name and an identical pair have codes of their own.
    EXPECT_EQ(require_with("kit", "brevo").error(), "operation_disabled");
    EXPECT_EQ(require_with("brevo", "inflection").error(), "operation_disabled");
    EXPECT_EQ(require_with("nope", "brevo").error(), "unknown_provider");
    EXPECT_EQ(require_with("brevo", "brevo").error(), "migration_same_provider");
    // The switch stays off until this object leaves scope. The pair that passed above is now
    // refused, which ties the result to the switch and not to the providers.
    build_info::testing::ScopedDisable off("integrations.providers.migration.push");
    EXPECT_EQ(require_with("klaviyo", "brevo").error(), "operation_disabled");
}

// A signed-in account with a Klaviyo and a Brevo connection, and a project open in "main".
struct MigrationWorld {
    TempDir home;
    ScopedDataHome data{home.path()};
    testing_support::FakeCloud cloud;
    project::Workspace workspace;

    // The order matters: the account is signed in before folder() is asked for the profile
    // directory, and the project directory is created before the workspace is pointed at it.
    MigrationWorld() {
        sign_in("ctx-1");
        fs::create_directories(home / "project");
        (*workspace.lock("main")).set(home / "project");
        providers::persist(folder(),
                           {{"k-1", "klaviyo", "Shop", std::nullopt}, {"b-1", "brevo", "B", std::nullopt}});
    }
    void sign_in(const std::string &context) {
        // The old connection state is reset before new tokens are seeded, so a second call
        // replaces the account. The context string goes into both the access token and the grant,
        // which makes two sign-ins distinguishable.
        cloud::testing::reset_connection();
        cloud.seed(cloud::Tokens{cloud::GrantKind::oauth, "opaque-" + context, "r",
                                 testing_support::FakeCloud::NOW + 3600, context, std::nullopt});
    }
    // Looked up again on each call rather than stored, so it follows the current account.
    fs::path folder() const { return *connection_profiles::directory("main"); }
    // Captures the state a migration starts with: project root, profile scope, folder and both
    // connections. It needs at least two stored connections and takes the first as source and the
    // second as destination, so with the constructor's data that is k-1 to b-1. The guard keeps a
    // pointer to the workspace, so the world must outlive it.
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

TEST(MigrationGuard, StopsWhenAnythingItStartedWithChanges) {
    {
        // Each block builds its own world, so a change made in one cannot cause the failure
        // expected in the next.
        MigrationWorld world;
        auto guard = world.guard();
        EXPECT_TRUE(guard.check());
        // Persisting writes the whole list, so leaving out k-1 removes it. The guard still holds
        // that record and notices it is gone.
        providers::persist(world.folder(), {{"b-1", "brevo", "B", std::nullopt}});
        EXPECT_EQ(guard.check().error(), "connection_unavailable");
    }
    {
        MigrationWorld world;
        auto guard = world.guard();
        (*world.workspace.lock("main")).set(world.home / "other");
        // Opening another project and closing the project altogether give the same code.
        EXPECT_EQ(guard.check().error(), "chat_workspace_changed");
        (*world.workspace.lock("main")).set(std::nullopt);
        EXPECT_EQ(guard.check().error(), "chat_workspace_changed");
    }
    {
        MigrationWorld world;
        auto guard = world.guard();
        // Only the account context changes here; the workspace still points at the same project.
        world.sign_in("ctx-2");
        EXPECT_EQ(guard.check().error(), "lanternix_profile_changed");
    }
}

TEST(MigrationRunning, OneMigrationAtATime) {
    auto first = providers::migration::Running::acquire();
    ASSERT_TRUE(first);
    // The second attempt runs on another thread while the first slot is held. It must fail at
    // once: if it waited for the slot, get() would never return, because this thread frees it only
    // afterwards.
    auto other =
        std::async(std::launch::async, [] { return providers::migration::Running::acquire().error(); });
    EXPECT_EQ(other.get(), "migration_busy");
    { auto moved = std::move(*first); }
    // Moving hands the slot to the inner variable, whose destruction frees it although the
    // original object is still alive. A moved-from holder must therefore not count as holding the
    // slot.
    EXPECT_TRUE(providers::migration::Running::acquire());
}

// The migration turn in-process, with a signed-in account: the answers about connections, the
// account check and the slots.
TEST(MigrationChat, AnswersAboutConnectionsAndChecksTheAccount) {
    MigrationWorld world;
    shell::HeadlessApp app;
    chat::ActiveTurns turns;
    // Flattens the nested result into one string. An empty outer value means the message was no
    // migration request and belongs to ordinary chat; otherwise the inner result is a JSON reply
    // or an error code. The default grant matches the account that MigrationWorld signs in.
    auto send = [&](std::string message, std::string locale = "en",
                    std::optional<std::string> grant = std::string("ctx-1")) -> std::string {
        chat::SendRequest request{.root = (world.home / "project").string(),
                                  .service = chat::Service{chat::Service::openai},
                                  .locale = std::move(locale),
                                  .messages = {chat::Message{chat::Role::user, std::move(message)}},
                                  .grantContext = std::move(grant)};
        auto outcome = providers::migration::chat({app, world.workspace, turns, "main", request});
        if (!outcome)
            return "not a request";
        return *outcome ? support::dump(**outcome) : outcome->error();
    };
    const std::string request = "Please migrate all templates from Klaviyo to Brevo";
    EXPECT_EQ(send("Please migrate the template from Klaviyo to Brevo"), "not a request");
    EXPECT_EQ(send(request), "operation_disabled"); // checked, then stopped before any remote call
    // A grant for another account and a missing grant are refused alike, although the message
    // itself is a valid request.
    EXPECT_EQ(send(request, "en", "ctx-other"), "lanternix_profile_changed");
    EXPECT_EQ(send(request, "en", std::nullopt), "lanternix_profile_changed");
    {
        // The slot is held only inside this block, so the sends that follow can take it again.
        auto busy = providers::migration::Running::acquire();
        EXPECT_EQ(send(request), "migration_busy");
    }

    // With a second Klaviyo connection the request no longer identifies one source. The question
    // comes back as a normal chat reply with a null action and no edits, not as an error.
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
    // The quoted name picks k-2 despite its lower case, so the request gets past selection and
    // ends with the same code as the unambiguous one above.
    EXPECT_EQ(send(R"(Please migrate all templates from Klaviyo "blog" to Brevo)"), "operation_disabled");

    providers::persist(world.folder(), {});
    EXPECT_EQ(send(request),
              R"({"action":null,"edits":[],"message":"Connect Klaviyo and Brevo in Settings → )"
              R"(Connections before migrating templates."})");
    // Every way out released both slots.
    EXPECT_TRUE(providers::migration::Running::acquire());
    // A slot leaked by any of the sends above, including the failed ones, would make one of these
    // two calls fail.
    EXPECT_TRUE(chat::Turn::acquire(turns, "main"));
}

TEST(MergeTag, ConvertsBetweenDialects) {
    struct Case {
        std::string text;
        const char *source;
        const char *destination;
        std::string expected; // the text, or the error code
        // Names expected in the result, checked only when the conversion succeeds.
        std::vector<std::string> variables;
    };
    // The longest text accepted. It holds no tags and must come back unchanged, while one more
    // byte is refused.
    const std::string limit(providers::migration::CONVERT_LIMIT, 'a');
    // A tag is first reduced to a common name, then written in the destination's form: FNAME from
    // Mailchimp and person.first_name from Klaviyo both become first_name. Unsubscribe tags are
    // matched per source, so "{% unsubscribe_url %}" works from Customer.io but not from Brevo,
    // and they add no variable. Dotted names fail where the destination cannot express them, as
    // with Mailchimp and Resend. Filters, template logic, unclosed tags and malformed names fail
    // the whole text instead of passing through. Repeated names are listed once, so b, a, b gives
    // a, b.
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
        // Keeps failure output readable, since two of the cases are as long as the limit.
        const std::string shown = c.text.substr(0, 60);
        if (!got) {
            // An unexpected failure is caught here too, because its code will not equal the
            // converted text that was expected.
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
    for (int i = 0; i < 150'000; ++i)
        text += "{{person.x}}";
    // Each tag is 12 bytes, so the loop writes 1,800,000 and this pads the text with 200,000
    // letters up to the limit.
    text.resize(providers::migration::CONVERT_LIMIT, 'a');
    auto got = providers::migration::convert(text, "klaviyo", "brevo");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->variables, std::vector<std::string>{"x"});
    // Each converted tag has 14 bytes, giving 2,300,000 in total. The result may exceed the limit,
    // which applies to the input only.
    EXPECT_EQ(got->text.size(), 150'000u * 14 + 200'000);
    EXPECT_TRUE(got->text.starts_with("{{ params.x }}{{ params.x }}"));
}

} // namespace
