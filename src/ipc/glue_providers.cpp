// Arms of the e-mail service providers' commands.
#include "ipc/commands.h"
#include "project/project.h"
#include "drafts/accounts.h"
#include "drafts/command.h"
#include "library/library.h"
#include "providers/sync.h"
#include "providers/websites.h"
#include "providers/connections.h"
#include "templates/helo.h"
#include "providers/listing.h"
#include "templates/preview.h"
#include "templates/templates.h"
#include "templates/test_send.h"
#include "templates/writeback.h"
#include "support/random.h"
#include "support/text.h"

namespace ipc {

namespace {

// The association of provider_sync_remember: every member typed, `name` and `subject` required,
// any other member refused.
Result<provider_sync::Association> read_association(const Record &r) {
    // Turns the page's JSON into typed provider requests and hands them to the connection, draft,
    // template and sync modules. Flat arguments are read in the handlers, while nested ones go
    // through a reader: the association and template action have theirs here, the other actions
    // use the reader of their own module. Template actions and their nested records may come as
    // objects or as arrays; arrays are first rewritten as objects, so the member checks exist
    // once. A reader stops at its first error, and the operation is then not called.
    LX_TRY_VOID(r.only({"connection", "adapter", "path", "remote", "revision", "destination", "record",
                        "kind", "editor_type", "name", "subject", "fingerprint"}));
    provider_sync::Association out;
    out.connection = LX_TRY(r.get<std::string>("connection"));
    out.adapter = LX_TRY(r.get<std::string>("adapter"));
    out.path = LX_TRY(r.get<std::string>("path"));
    out.remote = LX_TRY(r.get<std::string>("remote"));
    out.revision = LX_TRY(r.get<std::string>("revision"));
    // This member, like `record`, `kind`, `editor_type` and `fingerprint`, may stay empty; the
    // others are plain strings, and leaving one out fails the association.
    out.destination = LX_TRY(r.get<std::optional<std::string>>("destination"));
    out.record = LX_TRY(r.get<std::optional<std::string>>("record"));
    out.kind = LX_TRY(r.get<std::optional<std::string>>("kind"));
    out.editor_type = LX_TRY(r.get<std::optional<std::string>>("editor_type"));
    out.name = LX_TRY(r.get<std::string>("name"));
    out.subject = LX_TRY(r.get<std::string>("subject"));
    out.fingerprint = LX_TRY(r.get<std::optional<std::string>>("fingerprint"));
    return out;
}

namespace tpl = providers::templates;

// A record given as an array of its members in order becomes the object form; more elements than
// members is refused.
Result<Json> object_form(const Json &value, std::initializer_list<std::string_view> members,
                         std::string_view what) {
    // Anything but an array passes through unchanged, even a number or null. The caller's
    // `Record::of` is what judges it, so this result must not be taken for an object yet.
    if (!value.is_array())
        return value;
    // Extra elements have no member to go to and would otherwise be dropped silently. Three
    // elements for {"path", "commit"} give "invalid length 3, expected struct Source with 2
    // elements".
    if (value.size() > members.size())
        return fail("invalid length " + std::to_string(value.size()) + ", expected " + std::string(what) +
                    " with " + std::to_string(members.size()) + " elements");
    Json out = Json::object();
    std::size_t i = 0;
    // Elements are matched by position, so the member list must keep the order in which the page
    // writes them. For {"path", "commit"}, the array ["a.html"] becomes {"path": "a.html"}.
    for (auto member : members) {
        // A short array is no error here: the members left over are simply not set, and the later
        // `get` or `find` decides whether each was required. An empty array gives an empty object.
        if (i == value.size())
            break;
        out[std::string(member)] = value[i++];
    }
    return out;
}

// Reads a member that has to be a UUID and returns it in lower case, so that the same id written
// in either case compares equal afterwards. Template ids are read through this function, both in
// proposals and in the actions that name one.
Result<std::string> read_uuid(const Record &r, std::string_view member) {
    auto text = LX_TRY(r.get<std::string>(member));
    if (!support::is_uuid(text))
        return fail("UUID parsing failed: invalid UUID `" + text + "`");
    // Lowering comes after the check, so the error above quotes the text as it was sent. An id
    // beginning "3F2A" is returned beginning "3f2a".
    return support::ascii_lower(text);
}

// Reads a proposal from the outside in: the outer record, then `source`, then `metadata`, and
// `html` last. Each level is converted and checked on its own, so an object may hold `source` as
// an array, or the reverse. An unknown member is refused at its level before the values there are
// read, and a missing `html` is reported only once the nested records are in order.
Result<tpl::Proposal> read_proposal(const Json &value) {
    auto object =
        LX_TRY(object_form(value, {"id", "connection", "source", "metadata", "html"}, "struct Proposal"));
    auto r = LX_TRY(Record::of(object, "struct Proposal"));
    LX_TRY_VOID(r.only({"id", "connection", "source", "metadata", "html"}));
    tpl::Proposal out;
    out.id = LX_TRY(read_uuid(r, "id"));
    out.connection = LX_TRY(r.get<std::string>("connection"));
    // `source` is fetched as raw JSON because it may be an object or an array. `find` gives
    // nothing for an absent member, so this test has to come before the dereference below.
    if (!r.find("source"))
        return fail("missing field `source`");
    auto source = LX_TRY(object_form(*r.find("source"), {"path", "commit"}, "struct Source"));
    auto s = LX_TRY(Record::of(source, "struct Source"));
    LX_TRY_VOID(s.only({"path", "commit"}));
    out.source.path = LX_TRY(s.get<std::string>("path"));
    out.source.commit = LX_TRY(s.get<std::string>("commit"));
    // Same test as for `source`: without it an absent member would be dereferenced in the next
    // statement.
    if (!r.find("metadata"))
        return fail("missing field `metadata`");
    auto metadata =
        LX_TRY(object_form(*r.find("metadata"), {"name", "subject", "sender"}, "struct Metadata"));
    auto m = LX_TRY(Record::of(metadata, "struct Metadata"));
    LX_TRY_VOID(m.only({"name", "subject", "sender"}));
    out.metadata.name = LX_TRY(m.get<std::string>("name"));
    // An empty subject and one left out become the same value, while `sender` on the next line
    // keeps the difference. Metadata given as ["Welcome"] yields the name "Welcome", the subject
    // "" and no sender.
    out.metadata.subject = LX_TRY(m.get<std::optional<std::string>>("subject")).value_or("");
    out.metadata.sender = LX_TRY(m.get<std::optional<std::uint64_t>>("sender"));
    out.html = LX_TRY(r.get<std::string>("html"));
    return out;
}

// The position in this list is the kind's number everywhere below: it picks the row of `MEMBERS`
// and the case of the switch, so "verify" is 2 in all three. A new kind goes at the end and needs
// its own row and case; otherwise the lookup runs past the table or `default` takes it for
// `allow_retry`.
constexpr std::string_view ACTION_KINDS[] = {"review",   "create",  "verify",
                                             "receipts", "senders", "allow_retry"};

// The `action` of provider_template: an object tagged by "kind", or an array whose first element
// is the kind and the rest the kind's members in order.
Result<tpl::Action> read_action(const Json &value) {
    // Works on a copy because the array form is replaced by an object built below; the object form
    // goes on as it came.
    Json object = value;
    if (value.is_array()) {
        // The kind is read from the first element, so there must be one. The check also keeps
        // `value.size() - 1` further down from wrapping round, as the size is unsigned.
        if (value.empty())
            return fail("invalid length 0, expected internally tagged enum Action");
        auto kind = LX_TRY(read_choice(value[0], ACTION_KINDS));
        // One row per entry of `ACTION_KINDS`, listing the members that follow the kind, in array
        // order. The names must be those accepted by `only` in the matching case, or the array
        // form would be refused as having an unknown member.
        static const std::vector<std::vector<std::string_view>> MEMBERS = {
            {"proposal"},   {"proposal"},   {"connection", "id"},
            {"connection"}, {"connection"}, {"connection", "id", "confirmed"}};
        const auto &members = MEMBERS[kind];
        // The kind itself is not in the row, hence the minus and plus one. ["receipts", "c1", "x"]
        // has two members where one is allowed and gives "invalid length 3, expected 2 elements".
        if (value.size() - 1 > members.size())
            return fail("invalid length " + std::to_string(value.size()) + ", expected " +
                        std::to_string(members.size() + 1) + " elements");
        object = Json::object();
        object["kind"] = value[0];
        // Element `i` belongs to member `i - 1`, since element 0 was the kind. ["senders", "c1"]
        // becomes {"kind": "senders", "connection": "c1"}. Missing trailing elements leave their
        // members unset, to be reported by the reads below.
        for (std::size_t i = 1; i < value.size(); ++i)
            object[std::string(members[i - 1])] = value[i];
    }
    auto r = LX_TRY(Record::of(object, "internally tagged enum Action"));
    // The kind is read again from the object, so both forms take the same path from here on and an
    // object with an unknown kind is refused here.
    auto kind = LX_TRY(r.tag(ACTION_KINDS));
    switch (kind) {
    // Review and create have the same members and differ only in the type returned, so they share
    // the reading of the proposal.
    case 0:
    case 1: {
        LX_TRY_VOID(r.only({"kind", "proposal"}));
        if (!r.find("proposal"))
            return fail("missing field `proposal`");
        // The proposal is taken as raw JSON, as `read_proposal` accepts an array too. Its presence
        // was checked just above, which the dereference relies on.
        auto proposal = LX_TRY(read_proposal(*r.find("proposal")));
        if (kind == 0)
            return tpl::Action(tpl::Review{std::move(proposal)});
        return tpl::Action(tpl::Create{std::move(proposal)});
    }
    case 2: {
        LX_TRY_VOID(r.only({"kind", "connection", "id"}));
        auto connection = LX_TRY(r.get<std::string>("connection"));
        auto id = LX_TRY(read_uuid(r, "id"));
        return tpl::Action(tpl::Verify{std::move(connection), std::move(id)});
    }
    case 3:
        LX_TRY_VOID(r.only({"kind", "connection"}));
        return tpl::Action(tpl::Receipts{LX_TRY(r.get<std::string>("connection"))});
    case 4:
        LX_TRY_VOID(r.only({"kind", "connection"}));
        return tpl::Action(tpl::Senders{LX_TRY(r.get<std::string>("connection"))});
    // Kind 5, `allow_retry`, ends up here; with six names in the list no other number reaches it.
    // As the last branch it also gives each path through the function a return.
    default: {
        LX_TRY_VOID(r.only({"kind", "connection", "id", "confirmed"}));
        auto connection = LX_TRY(r.get<std::string>("connection"));
        auto id = LX_TRY(read_uuid(r, "id"));
        // `confirmed` must be sent, but false is a valid value: it is carried in the action and
        // not judged here.
        auto confirmed = LX_TRY(r.get<bool>("confirmed"));
        return tpl::Action(tpl::AllowRetry{std::move(connection), std::move(id), confirmed});
    }
    }
}

} // namespace

// Adds the provider commands to the table. Handlers that work with project files or provider
// content fetch the workspace first; those for websites, connections and accounts do without it.
// Most results are wrapped with `reply`, but the commands that take an `action` value read by a
// separate reader return their operation's result directly.
void register_providers_arms(Arms &arms) {
    arms.add("provider_open_website", [](Call &call) -> Result<Json> {
        auto provider = LX_TRY(call.args().get<std::string>("provider"));
        return reply(provider_websites::provider_open_website(provider));
    });
    arms.add("provider_connections", [](Call &call) -> Result<Json> {
        return reply(providers::provider_connections(call.window()));
    });
    arms.add("provider_disconnect", [](Call &call) -> Result<Json> {
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        return reply(providers::provider_disconnect(call.app(), call.window(), connection));
    });
    arms.add("provider_connect", [](Call &call) -> Result<Json> {
        auto provider = LX_TRY(call.args().get<std::string>("provider"));
        auto name = LX_TRY(call.args().get<std::string>("name"));
        auto region = LX_TRY(call.args().get<std::optional<std::string>>("region"));
        auto key = LX_TRY(call.args().get<std::string>("key"));
        // `region` is moved, being an optional string this handler no longer needs. It may be
        // empty, while provider, name and key must all be present.
        return reply(
            providers::provider_connect(call.app(), call.window(), provider, name, std::move(region), key));
    });
    arms.add("provider_list", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        // A call without a cursor is valid, and the empty optional goes on to `provider_list`.
        auto cursor = LX_TRY(call.args().get<std::optional<std::string>>("cursor"));
        return reply(providers::provider_list(call.window(), workspace, connection, cursor));
    });
    arms.add("provider_accounts", [](Call &call) -> Result<Json> {
        // The action is taken as plain JSON because its shape depends on its kind, which only the
        // module's own reader knows.
        auto value = LX_TRY(call.args().get<Json>("action"));
        auto action = provider_drafts::read_action(value);
        // The reader knows nothing of the argument it was given. Its message is therefore passed
        // through `args().error` with the name "action"; a bare `LX_TRY` would return it without
        // that step.
        if (!action)
            return fail(call.args().error("action", action.error()));
        return provider_drafts::provider_accounts(call.app(), call.window(), *action);
    });
    arms.add("provider_draft", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto value = LX_TRY(call.args().get<Json>("action"));
        // Stands before the reader, so a repeated action is refused whatever the copy that was
        // kept contains.
        LX_TRY_VOID(call.args().refuse_repeated("action")); // parsing kept only one of a repeat
        auto action = provider_drafts::read_action(value);
        if (!action)
            return fail(call.args().error("action", action.error()));
        return provider_drafts::provider_draft(call.app(), call.window(), workspace, root, *action);
    });
    arms.add("beehiiv_library", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto value = LX_TRY(call.args().get<Json>("action"));
        auto action = provider_drafts::library::read_action(value);
        if (!action)
            return fail(call.args().error("action", action.error()));
        return provider_drafts::library::beehiiv_library(call.window(), workspace, root, *action);
    });
    arms.add("provider_read", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto resource = LX_TRY(call.args().get<std::string>("resource"));
        return reply(providers::provider_read(call.window(), workspace, connection, resource));
    });
    arms.add("provider_write", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto resource = LX_TRY(call.args().get<std::string>("resource"));
        auto reviewed = LX_TRY(call.args().get<std::string>("reviewed"));
        auto html = LX_TRY(call.args().get<std::string>("html"));
        auto action = LX_TRY(call.args().get<std::string>("action"));
        // The page's name for this argument is "workflowVerified", not the name of the local
        // variable. Argument names are written this way, while members inside the association,
        // such as "editor_type", use underscores.
        auto verified = LX_TRY(call.args().get<bool>("workflowVerified"));
        return reply(providers::provider_write(call.window(), workspace, connection, resource, reviewed, html,
                                               action, verified));
    });
    arms.add("provider_preview", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto resource = LX_TRY(call.args().get<std::string>("resource"));
        auto reviewed = LX_TRY(call.args().get<std::string>("reviewed"));
        auto operation = LX_TRY(call.args().get<std::string>("operation"));
        return reply(providers::preview::provider_preview(call.window(), workspace, connection, resource,
                                                          reviewed, operation));
    });
    arms.add("provider_template_test", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto resource = LX_TRY(call.args().get<std::string>("resource"));
        auto reviewed = LX_TRY(call.args().get<std::string>("reviewed"));
        // The addresses are checked only for being a list of strings; their number and form are
        // not looked at here.
        auto recipients = LX_TRY(call.args().get<std::vector<std::string>>("recipients"));
        return reply(providers::test_send::provider_template_test(call.window(), workspace, connection,
                                                                  resource, reviewed, recipients));
    });
    arms.add("provider_template", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto value = LX_TRY(call.args().get<Json>("action"));
        LX_TRY_VOID(call.args().refuse_repeated("action")); // parsing kept only one of a repeat
        // This is the reader defined above in this file. The draft, library and helo handlers call
        // functions of the same name in their own namespaces, which accept other actions.
        auto action = read_action(value);
        if (!action)
            return fail(call.args().error("action", action.error()));
        return providers::templates::provider_template(call.window(), workspace, root, *action);
    });
    arms.add("helo_templates", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // Here the connection is an argument beside the action, unlike `provider_template`, where
        // the kinds that need one carry it inside the action.
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto value = LX_TRY(call.args().get<Json>("action"));
        LX_TRY_VOID(call.args().refuse_repeated("action")); // parsing kept only one of a repeat
        auto action = providers::helo::read_action(value);
        if (!action)
            return fail(call.args().error("action", action.error()));
        return providers::helo::run(call.window(), workspace, root, connection, *action);
    });
    arms.add("provider_sync_links", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        return reply(provider_sync::provider_sync_links(workspace, call.window(), root));
    });
    arms.add("provider_sync_remember", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        // The operation stays free text here, as no name table is consulted; an unknown word
        // reaches `provider_sync_remember`.
        auto operation = LX_TRY(call.args().get<std::string>("operation"));
        auto association = LX_TRY(call.args().record<provider_sync::Association>(
            "association", "struct Association", read_association));
        // Not given, false and true stay distinct up to the operation, so no default for `commit`
        // is set at this point.
        auto commit = LX_TRY(call.args().get<std::optional<bool>>("commit"));
        return reply(provider_sync::provider_sync_remember(workspace, call.window(), root, operation,
                                                           association, commit));
    });
    arms.add("provider_sync_checkpoint", [](Call &call) -> Result<Json> {
        auto &workspace = *LX_TRY(call.state<project::Workspace>("workspace"));
        auto root = LX_TRY(call.args().get<std::string>("root"));
        auto connection = LX_TRY(call.args().get<std::string>("connection"));
        auto path = LX_TRY(call.args().get<std::string>("path"));
        auto revision = LX_TRY(call.args().get<std::string>("revision"));
        auto operation = LX_TRY(call.args().get<std::string>("operation"));
        // Content may be left out, whereas path, revision and operation may not. An empty string
        // is still given content and differs from none.
        auto content = LX_TRY(call.args().get<std::optional<std::string>>("content"));
        auto commit = LX_TRY(call.args().get<std::optional<bool>>("commit"));
        return reply(provider_sync::provider_sync_checkpoint(workspace, call.window(), root, connection, path,
                                                             revision, operation, content, commit));
    });
}

} // namespace ipc
