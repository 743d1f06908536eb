/*
 * Builds the JSON Schema for a chat answer from small helpers, with feature keys deciding which
 * optional members it contains. response_schema starts from message, action and edits, adds
 * further members as their features allow, and sorts the keys at the end. The names from
 * available_actions become the allowed values of action, so an action switched off there also
 * leaves the schema. Objects built here require all their members, so a member with nothing to say
 * is written as null or an empty array instead of being left out.
 */
#include "chat/response_schema.h"

#include "context/build_info.h"
#include "chat/analysis.h"
#include "chat/settings.h"

namespace chat {
namespace {
using support::Json;
namespace lx_chat_response_schema {

bool on(std::string_view key) {
    return build_info::enabled(key);
}

Json type(const char *name) {
    return Json{{"type", name}};
}
Json array_of(Json items) {
    return Json{{"type", "array"}, {"items", std::move(items)}};
}
// A member of an ObjectSchema cannot be omitted, so a value that may be absent is expressed as
// this choice: null_or(source) lets an answer write null where it has no source to give.
Json null_or(Json other) {
    return Json{{"anyOf", Json::array({type("null"), std::move(other)})}};
}
Json string_or_null() {
    return Json{{"anyOf", Json::array({type("string"), type("null")})}};
}

// A closed object whose members are all required, in the order given.
class ObjectSchema {
public:
    // properties_ and required_ must grow together, or a member would end up optional or
    // undefined. Use each name once per object: a second add replaces the schema but lists the
    // name in required_ twice.
    ObjectSchema &add(const char *name, Json schema) {
        properties_[name] = std::move(schema);
        required_.push_back(name);
        return *this;
    }
    // Copies both members, so the builder is left as it was and can take more members before
    // another build.
    Json build() const {
        return Json{{"type", "object"},
                    {"additionalProperties", false},
                    {"properties", properties_},
                    {"required", required_}};
    }

private:
    Json properties_ = Json::object();
    Json required_ = Json::array();
};

Json strings_object(std::initializer_list<const char *> names) {
    ObjectSchema object;
    for (auto *name : names)
        object.add(name, type("string"));
    return object.build();
}

Json question_schema() {
    return ObjectSchema()
        .add("prompt", type("string"))
        .add("options", array_of(strings_object({"label", "description", "answer"})))
        .build();
}

Json screenshot_request_schema() {
    Json modes = array_of(Json{{"type", "string"}, {"enum", Json::array({"light", "dark", "forced_dark"})}});
    Json client = ObjectSchema().add("client", type("string")).add("modes", std::move(modes)).build();
    return ObjectSchema().add("clients", array_of(std::move(client))).build();
}

// The numbers in region may be fractions, while capture and line must be integers. region and
// source can each be null, but when given they need all their own members: a region without height
// does not fit.
Json finding_schema() {
    Json region = ObjectSchema()
                      .add("x", type("number"))
                      .add("y", type("number"))
                      .add("width", type("number"))
                      .add("height", type("number"))
                      .build();
    Json source = ObjectSchema().add("path", type("string")).add("line", type("integer")).build();
    return ObjectSchema()
        .add("capture", type("integer"))
        .add("title", type("string"))
        .add("description", type("string"))
        .add("severity", Json{{"type", "string"}, {"enum", Json::array({"info", "warning", "error"})}})
        .add("region", null_or(std::move(region)))
        .add("source", null_or(std::move(source)))
        .build();
}

} // namespace lx_chat_response_schema
} // namespace

// The views point at string literals, so they stay valid after the vector is gone. The order of
// the tests is the order of the result, and response_schema carries it into the enum of action.
std::vector<std::pair<std::string_view, std::string_view>> available_actions() {
    using lx_chat_response_schema::on;
    std::vector<std::pair<std::string_view, std::string_view>> actions;
    // Either provider's drafts are enough, and with both on the action is still listed once.
    if (on("integrations.chat.workflow.mailchimpDrafts") || on("integrations.chat.workflow.beehiivDrafts"))
        actions.emplace_back("fetch_latest", "Find and review the newest ESP draft");
    if (on("integrations.chat.workflow.providerUpdate"))
        actions.emplace_back("review_update", "Review an update to the imported ESP draft");
    if (on("integrations.chat.workflow.screenshots"))
        actions.emplace_back("screenshots", "Open Screenshot QA for the local email");
    if (on("integrations.chat.workflow.gitReview"))
        actions.emplace_back("git_review", "Review the project changes in Git");
    // This entry also depends on a feature being off: with currentInsights on, run_checks is not
    // offered even if runChecks is on.
    if (on("integrations.chat.assistant.runChecks") && !on("integrations.chat.assistant.currentInsights"))
        actions.emplace_back("run_checks", "Re-run checks for the current email");
    if (on("integrations.chat.assistant.providerLibrary"))
        actions.emplace_back("provider_library", "Open a connected provider template library");
    if (on("integrations.chat.assistant.screenshots.run"))
        actions.emplace_back("run_screenshots", "Start screenshots for the compiled preview");
    return actions;
}

Json response_schema() {
    using lx_chat_response_schema::ObjectSchema, lx_chat_response_schema::array_of,
        lx_chat_response_schema::finding_schema, lx_chat_response_schema::null_or,
        lx_chat_response_schema::on, lx_chat_response_schema::question_schema,
        lx_chat_response_schema::screenshot_request_schema, lx_chat_response_schema::string_or_null,
        lx_chat_response_schema::strings_object, lx_chat_response_schema::type;
    Json names = Json::array();
    for (const auto &[name, description] : available_actions())
        names.push_back(std::string(name));
    // With no action on offer the member stays but accepts only null, which avoids an enum without
    // values. With just gitReview on, the choice is the enum ["git_review"] or null.
    Json action =
        names.empty()
            ? type("null")
            : Json{{"anyOf", Json::array({Json{{"type", "string"}, {"enum", names}}, type("null")})}};

    ObjectSchema root;
    root.add("message", type("string"))
        .add("action", std::move(action))
        .add("edits", array_of(strings_object({"path", "before", "after"})));
    if (on("integrations.chat.workflow.gitCommits.enabled"))
        root.add("commitMessage", string_or_null());
    if (on("integrations.chat.assistant.questions"))
        root.add("question", null_or(question_schema()));
    if (on("integrations.chat.assistant.screenshots.automation"))
        root.add("screenshotRequest", null_or(screenshot_request_schema()));
    if (on("integrations.chat.assistant.suggestions.enabled"))
        root.add("suggestions",
                 Json{{"type", "array"}, {"maxItems", 12}, {"items", strings_object({"task", "text"})}});
    if (on("integrations.chat.assistant.imageEditing.enabled"))
        root.add("imageEdit", null_or(strings_object({"id", "prompt"})));
    // The two schema() calls decide for themselves whether their member exists. The settings piece
    // already has null among its choices, so it is added without null_or.
    if (auto settings = chat_settings::schema())
        root.add("settingsChange", std::move(*settings));
    if (auto analysis = chat_analysis::schema())
        root.add("analysisRequest", std::move(*analysis));
    if (on("integrations.chat.assistant.tasks.personalization"))
        root.add("previewData", string_or_null());
    if (on("integrations.chat.assistant.artifacts"))
        root.add("artifacts", array_of(strings_object({"name", "content"})));
    if (on("integrations.chat.assistant.screenshots.annotations"))
        root.add("findings", array_of(finding_schema()));
    // Sorting comes last, once all members are in, so the key order of the objects does not depend
    // on the order of the add calls above.
    return support::sort_keys(root.build());
}

} // namespace chat
