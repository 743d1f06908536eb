// The template-provider commands through the driver with no account: the argument readers and the
// checks that come before any account, keychain or network work.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver_process.h"
#include "support/json.h"
#include "support/temp_repo.h"

namespace {

using support::Json;

// Collects all requests under a name, runs the driver once over the whole input and then looks up
// each error by that name. The requests are handled in the order they are added, so the place of
// `open` among them matters.
TEST(IpcDriverProviders, RefusesBeforeAnAccountIsNeeded) {
    TempDir home;
    TempRepo repo;
    const std::string root = repo.root().string();
    std::string input;
    std::map<std::string, int> ids;
    auto add = [&](const std::string &name, const char *cmd, Json args) {
        // The right side is evaluated first, before the name is inserted, so the first id is 1.
        // Names must differ: a reused one would get a new id that the next name then gets as well.
        ids[name] = static_cast<int>(ids.size()) + 1;
        input += support::dump(
                     Json{{"window", "main"}, {"cmd", cmd}, {"args", std::move(args)}, {"id", ids[name]}}) +
                 "\n";
    };
    // A complete association. The cases below copy it and change one member, so that member is the
    // cause of the refusal.
    Json association = {{"connection", "c"}, {"adapter", "template"}, {"path", "emails/a.html"},
                        {"remote", "T"},     {"revision", "r"},       {"name", "n"},
                        {"subject", "s"}};
    // Stands before `open` on purpose, to get the answer given while no project is open.
    add("links_before", "provider_sync_links", {{"root", root}});
    add("open", "open_project", {{"root", root}});
    add("links", "provider_sync_links", {{"root", root}});
    // A folder below the open project is still another project: the root has to match exactly.
    add("links_other", "provider_sync_links", {{"root", root + "/elsewhere"}});
    Json extra = association;
    extra["bogus"] = 1;
    add("remember_extra", "provider_sync_remember",
        {{"root", root}, {"operation", "push"}, {"association", extra}});
    Json no_subject = association;
    no_subject.erase("subject");
    add("remember_no_subject", "provider_sync_remember",
        {{"root", root}, {"operation", "push"}, {"association", no_subject}});
    // The arguments can be read, so the refusal comes as a bare code from a later check and not
    // from the argument reader.
    add("checkpoint_content", "provider_sync_checkpoint",
        {{"root", root},
         {"connection", "c"},
         {"path", "emails/a.html"},
         {"revision", "r"},
         {"operation", "push"},
         {"content", "x"}});
    // Lacks `html` and `workflowVerified`, which the cases below add as they need.
    Json write = {{"connection", "c"}, {"resource", "r1"}, {"reviewed", "f"}, {"action", "draft"}};
    // The two ends of the size check: no HTML at all, and 2,097,153 bytes, one more than 2 * 1024
    // * 1024.
    for (auto [name, html] :
         {std::pair{"write_empty", std::string()}, {"write_large", std::string(2'097'153, 'x')}}) {
        Json args = write;
        args["html"] = html;
        // Has to be present, even as false, or the argument reader would refuse the request before
        // the HTML is looked at.
        args["workflowVerified"] = false;
        add(name, "provider_write", args);
    }
    // A copy of `write` with usable HTML but no `workflowVerified`, so the missing key is what
    // gets reported.
    Json unverified = write;
    unverified["html"] = "<p/>";
    add("write_unverified", "provider_write", unverified);
    add("read", "provider_read", {{"connection", "c"}, {"resource", "r1"}});
    Json preview = {{"connection", "c"}, {"resource", "r1"}, {"reviewed", "f"}};
    // Operation names are case-sensitive: "Render" is refused, while "render" below gets as far as
    // the profile check.
    preview["operation"] = "Render";
    add("preview_capital", "provider_preview", preview);
    preview["operation"] = "render";
    add("preview", "provider_preview", preview);
    add("template_extra", "provider_template",
        {{"root", root}, {"action", {{"kind", "receipts"}, {"connection", "c"}, {"x", 1}}}});
    // Kinds are matched by exact spelling as well, so this camel-case one is unknown to the
    // reader.
    add("template_kind", "provider_template",
        {{"root", root}, {"action", {{"kind", "allowRetry"}, {"connection", "c"}}}});
    add("template_other", "provider_template",
        {{"root", root + "/x"}, {"action", {{"kind", "receipts"}, {"connection", "c"}}}});
    // The same action as an array, kind first and then its member. The reader accepts this form
    // too, so the request reaches the profile check.
    add("template", "provider_template", {{"root", root}, {"action", Json::array({"receipts", "c"})}});
    // Repeated members reach the reader only through the raw line, so these are written by hand.
    auto add_raw = [&](const std::string &name, const std::string &action,
                       const std::string &cmd = "provider_template", const std::string &more = "") {
        ids[name] = static_cast<int>(ids.size()) + 1;
        // `action` is pasted in as text, so its repeated members survive, while the root goes
        // through `Json` to be quoted and escaped. `more` must begin with a comma, as it follows
        // the root directly.
        input += "{\"window\":\"main\",\"cmd\":\"" + cmd + "\",\"args\":{\"root\":" + Json(root).dump() +
                 more + ",\"action\":" + action + "},\"id\":" + std::to_string(ids[name]) + "}\n";
    };
    add_raw("draft_repeat", R"({"kind":"accounts","kind":"accounts"})", "provider_draft");
    add_raw("helo_repeat", R"({"kind":"records","kind":"records"})", "helo_templates",
            R"(,"connection":"6f1c0d1e-2b7a-4c39-9a4e-1d2f3b4c5d6e")");
    // The repeated connection has two different values; it is refused, not settled by taking the
    // first or the last.
    add_raw("template_repeat", R"({"kind":"receipts","connection":"c","connection":"d"})");
    // The repeat sits one level down, in `source`, of an action in array form, so the check must
    // reach nested objects too.
    add_raw("template_repeat_nested",
            R"(["create",{"id":"6f1c0d1e-2b7a-4c39-9a4e-1d2f3b4c5d6e","connection":"c",)"
            R"("source":{"path":"emails/a.html","commit":"abc","path":"emails/b.html"},)"
            R"("metadata":{"name":"n"},"html":"<p/>"}])");
    // Leaves out `recipients`, which is reported before the missing account is.
    add("test_no_recipients", "provider_template_test",
        {{"connection", "c"}, {"resource", "r1"}, {"reviewed", "f"}});

    // The bus address leads to a socket that is not there, so no real keychain can be reached from
    // this run.
    auto lines = run_driver_in(home.path(), input,
                               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string() + " ");
    std::map<int, Json> replies;
    // Lines without an id are events and are skipped.
    for (const auto &line : lines)
        if (line.contains("id"))
            replies[line["id"].get<int>()] = line;
    // A reply without `err` reads as "(no error)", so a request that wrongly succeeds fails its
    // comparison with a clear text.
    auto err = [&](const std::string &name) {
        return replies[ids[name]].value("err", std::string("(no error)"));
    };
    EXPECT_EQ(err("links_before"), "Open a project first");
    // The same request as `links_before`, now past the project check and stopped by the missing
    // profile.
    EXPECT_EQ(err("links"), "lanternix_profile_required");
    EXPECT_EQ(err("links_other"), "The active project changed");
    // Compares the beginning only, since the message may go on after the field name; the full text
    // is printed on failure.
    EXPECT_TRUE(
        err("remember_extra")
            .starts_with(
                "invalid args `association` for command `provider_sync_remember`: unknown field `bogus`"))
        << err("remember_extra");
    EXPECT_TRUE(
        err("remember_no_subject")
            .starts_with(
                "invalid args `association` for command `provider_sync_remember`: missing field `subject`"))
        << err("remember_no_subject");
    EXPECT_EQ(err("checkpoint_content"), "operation_disabled");
    EXPECT_EQ(err("write_empty"), "Provide valid output HTML");
    EXPECT_EQ(err("write_large"), "Provide valid output HTML");
    // A required key that is missing altogether is worded differently from a missing field inside
    // an argument, as in `remember_no_subject`.
    EXPECT_EQ(err("write_unverified"),
              "invalid args `workflowVerified` for command `provider_write`: command "
              "provider_write missing required key workflowVerified");
    EXPECT_EQ(err("read"), "lanternix_profile_required");
    const std::string action_prefix = "invalid args `action` for command `provider_template`: ";
    EXPECT_TRUE(err("template_extra").starts_with(action_prefix + "unknown field `x`"))
        << err("template_extra");
    EXPECT_TRUE(err("template_kind").starts_with(action_prefix + "unknown variant `allowRetry`"))
        << err("template_kind");
    EXPECT_EQ(err("template_repeat"), action_prefix + "duplicate field `connection`");
    EXPECT_EQ(err("draft_repeat"),
              "invalid args `action` for command `provider_draft`: duplicate field `kind`");
    EXPECT_EQ(err("helo_repeat"),
              "invalid args `action` for command `helo_templates`: duplicate field `kind`");
    EXPECT_EQ(err("template_repeat_nested"), action_prefix + "duplicate field `path`");
    EXPECT_EQ(err("template_other"), "The active project changed");
    EXPECT_EQ(err("template"), "lanternix_profile_required");
    EXPECT_EQ(err("preview_capital"), "operation_disabled");
    EXPECT_EQ(err("preview"), "lanternix_profile_required");
    EXPECT_EQ(err("test_no_recipients"),
              "invalid args `recipients` for command `provider_template_test`: command "
              "provider_template_test missing required key recipients");
    // Refused requests must not create the project's state folder, not even those that passed the
    // project check.
    EXPECT_FALSE(std::filesystem::exists(repo.root() / ".lanternix"));
}

} // namespace
