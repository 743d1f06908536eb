// The helo_templates command: its action reader, the steps every action shares (gate, project,
// history mode, account, connection, busy key, still-current checks) and the seven actions.
#include <array>

#include "cloud/connection_profiles.h"
#include "git/fetch_history.h"
#include "ipc/args.h"
#include "project/project.h"
#include "providers/connections.h"
#include "templates/helo.h"
#include "providers/requests.h"
#include "support/uuid.h"

namespace providers::helo {

namespace {

using support::Json;

// The position of each word is its case number in read_action, so reordering this list means
// reordering that switch.
constexpr std::array<std::string_view, 7> KINDS = {"records", "read",   "preview", "import",
                                                   "refresh", "review", "upload"};

Result<std::string> uuid_member(const ipc::Record &r, std::string_view member) {
    return support::parse_uuid(LX_TRY(r.get<std::string>(member)));
}

// An absent value stays empty, but text that is present and does not parse is an error, so a
// mistyped id cannot pass for "no template".
Result<std::optional<std::string>> optional_uuid_member(const ipc::Record &r, std::string_view member) {
    auto text = LX_TRY(r.get<std::optional<std::string>>(member));
    if (!text)
        return std::optional<std::string>();
    return std::optional(LX_TRY(support::parse_uuid(*text)));
}

// What one call captured at its start, checked again after every remote call.
struct Session {
    std::string window;
    // Borrowed from the caller of run, so a session must not outlive that call.
    project::Workspace *workspace;
    std::string root;
    connection_profiles::Scope scope;
    fs::path folder;
    Connection connection;
    // Used for record paths and the busy key, while connection.id keeps the saved spelling that
    // current and credentials look up.
    std::string id; // the connection id, lower-case hyphenated
    // Empty until run has dealt with the records action, which needs no credentials. Calls to
    // fetch come after it is set.
    std::string key;

    // Fails when the window's scope has changed, when the root no longer belongs to the window, or
    // when the connection has left the saved list. The root lookup is made for its failure alone.
    Status current() const {
        LX_TRY_VOID(scope.ensure_current(window));
        LX_TRY(root_for(*workspace, window, root));
        for (const auto &saved : LX_TRY(load(folder)))
            if (saved.id == connection.id && saved.provider == "helo")
                return {};
        return fail("Choose a provider connection");
    }

    Result<Template> fetch(std::string_view resource) const {
        auto reply =
            LX_TRY(request(connection, key, "GET", "/templates/" + std::string(resource), {}, std::nullopt));
        auto value = template_from_json(reply);
        // A well-formed reply about another template is refused, so callers can use the id they
        // asked for and the id they got as one.
        if (!value || value->id != resource)
            return fail("unexpected_template");
        return std::move(*value);
    }
};

Result<Json> read_action_json(const Session &s, const Read &a) {
    auto remote = LX_TRY(s.fetch(a.resource));
    // The fetch may take long enough for the project or connection to change, so the check comes
    // between it and the first local read.
    LX_TRY_VOID(s.current());
    Json local = nullptr;
    // A record that cannot be read leaves the local part null, while a listed file that cannot be
    // read fails the whole action.
    if (auto record = read_record(s.root, s.id, a.resource)) {
        local = Json::array();
        for (const auto &path : record->paths) {
            Json document;
            project::to_json(document, LX_TRY(project::read(s.root, path)));
            local.push_back(std::move(document));
        }
    }
    return Json{{"fingerprint", remote.fingerprint()}, {"local", local}, {"template", to_json(remote)}};
}

// Builds the same payload an upload would send, but sends and writes nothing. The fingerprint and
// revision it returns are the values upload expects back as reviewed and revision, which is how a
// later change on either side is noticed.
Result<Json> review(const Session &s, const Review &a) {
    std::optional<Template> remote;
    if (a.resource)
        remote = LX_TRY(s.fetch(*a.resource));
    LX_TRY_VOID(s.current());
    auto source = LX_TRY(project::read(s.root, a.path));
    auto payload = LX_TRY(upload_payload(a.path, source.content, a.name, a.subject, remote));
    return Json{{"content", source.content},
                {"payload", payload},
                {"reviewed", remote ? Json(remote->fingerprint()) : Json(nullptr)},
                {"revision", source.revision}};
}

Result<Json> upload(const Session &s, const Upload &a) {
    std::optional<Template> remote;
    if (a.resource)
        remote = LX_TRY(s.fetch(*a.resource));
    LX_TRY_VOID(s.current());
    // With a remote template the reviewed fingerprint must be given and equal, since an empty
    // optional differs from a string. Without one it must be absent, because a new template has
    // nothing to have been reviewed.
    if (remote ? a.reviewed != remote->fingerprint() : a.reviewed.has_value())
        return fail("remote_changed");
    // Commits the source and a pending state file locally. A failure here means nothing has been
    // sent.
    auto prepared = LX_TRY(prepare_upload(s.root, s.id, a.path, a.name, a.subject, a.revision, remote));
    // The last check before the request, repeated because the project or connection may have
    // changed during the local commit.
    LX_TRY_VOID(s.current());
    // Sent once and never again: after this point Helo may hold the new content whatever the
    // reply says, so every failure is reported as an unknown outcome, never retried.
    auto reply =
        a.resource ? request(s.connection, s.key, "PATCH", "/templates/" + *a.resource, {}, prepared.payload)
                   : request(s.connection, s.key, "POST", "/templates", {}, prepared.payload);
    if (!reply)
        return fail("upload_unknown");
    auto sent = template_from_json(*reply);
    // An update must answer with the id it was sent to. A create has no expected id, so whatever
    // id the reply carries is used.
    if (!sent || (a.resource && sent->id != *a.resource))
        return fail("upload_unknown");
    // The template is read back with a separate request, and finish_upload compares that copy, not
    // the reply, with what was sent.
    auto fetched = s.fetch(sent->id);
    if (!fetched)
        return fail("upload_unknown");
    LX_TRY_VOID(s.current());
    auto verified = LX_TRY(finish_upload(s.root, s.id, a.path, a.resource, prepared, *fetched));
    return Json{{"commit", verified}, {"source_commit", prepared.commit}, {"template", to_json(*fetched)}};
}

} // namespace

// Turns the tagged JSON into one of the action types. Ids are parsed here, so a malformed one
// fails before run opens a project or calls Helo.
Result<Action> read_action(const Json &value) {
    auto r = LX_TRY(ipc::Record::of(value, "internally tagged enum Action"));
    switch (LX_TRY(r.tag(KINDS))) {
    case 0:
        return Records{};
    case 1:
        return Read{LX_TRY(uuid_member(r, "resource"))};
    case 2: {
        Preview out;
        out.resource = LX_TRY(uuid_member(r, "resource"));
        out.operation = LX_TRY(r.get<std::string>("operation"));
        out.reviewed = LX_TRY(r.get<std::string>("reviewed"));
        return out;
    }
    case 3: {
        Import out;
        out.resource = LX_TRY(uuid_member(r, "resource"));
        // Left empty when the caller gave no choice, and fetch_history::select in run then settles
        // the mode.
        out.commit = LX_TRY(r.get<std::optional<bool>>("commit"));
        out.reviewed = LX_TRY(r.get<std::string>("reviewed"));
        return out;
    }
    case 4: {
        Refresh out;
        out.resource = LX_TRY(uuid_member(r, "resource"));
        out.reviewed = LX_TRY(r.get<std::string>("reviewed"));
        out.revisions = LX_TRY(r.get<std::vector<std::string>>("revisions"));
        out.keep_local = LX_TRY(r.get<bool>("keep_local"));
        out.commit = LX_TRY(r.get<std::optional<bool>>("commit"));
        return out;
    }
    case 5: {
        Review out;
        // No resource means the text is meant for a template that does not exist on Helo yet.
        out.resource = LX_TRY(optional_uuid_member(r, "resource"));
        out.name = LX_TRY(r.get<std::string>("name"));
        out.subject = LX_TRY(r.get<std::string>("subject"));
        out.path = LX_TRY(r.get<std::string>("path"));
        return out;
    }
    // Reached by the seventh word, "upload", the one kind without a case of its own.
    default: {
        Upload out;
        out.path = LX_TRY(r.get<std::string>("path"));
        out.resource = LX_TRY(optional_uuid_member(r, "resource"));
        out.name = LX_TRY(r.get<std::string>("name"));
        out.subject = LX_TRY(r.get<std::string>("subject"));
        out.revision = LX_TRY(r.get<std::string>("revision"));
        out.reviewed = LX_TRY(r.get<std::optional<std::string>>("reviewed"));
        return out;
    }
    }
}

Result<Json> run(std::string_view window, project::Workspace &workspace, std::string_view root,
                 std::string_view connection, const Action &action) {
    // The gate comes first, so a disabled action does not look up the project, the account or the
    // credentials.
    LX_TRY_VOID(require_with(action));
    Session s;
    s.window = std::string(window);
    s.workspace = &workspace;
    s.root = LX_TRY(root_for(workspace, window, root));
    // Set for import and refresh alone, and the two branches that dereference it below are those
    // same actions. It is chosen before any request, so a refused mode costs no remote call.
    std::optional<fetch_history::Mode> mode;
    if (const auto *a = std::get_if<Import>(&action))
        mode = LX_TRY(fetch_history::select(s.root, a->commit));
    if (const auto *a = std::get_if<Refresh>(&action))
        mode = LX_TRY(fetch_history::select(s.root, a->commit));
    s.scope = LX_TRY(connection_profiles::Scope::current(window));
    s.folder = LX_TRY(s.scope.app_directory());
    bool found = false;
    // The first saved entry that matches is moved into the session, and the found flag stops later
    // entries from replacing it.
    for (auto &saved : LX_TRY(load(s.folder)))
        if (!found && saved.id == connection && saved.provider == "helo") {
            s.connection = std::move(saved);
            found = true;
        }
    if (!found)
        return fail("Choose a provider connection");
    auto id = support::parse_uuid(s.connection.id);
    if (!id)
        return fail("invalid_source");
    s.id = std::move(*id);
    // Held in a local until run returns, so the slot covers the remote calls and the local writes
    // alike. The key joins project and connection, so work on another project or another
    // connection uses a different key.
    auto busy = LX_TRY(Operation::start(s.root + ":" + s.id));
    // Checked once the slot is held, since the connection was loaded before it.
    LX_TRY_VOID(s.current());
    if (std::holds_alternative<Records>(action)) {
        Json out = Json::array();
        for (const auto &record : LX_TRY(records(s.root, s.id)))
            out.push_back(support::sort_keys(to_json(record)));
        return out;
    }
    // Read after the records branch has returned, so listing local records works without usable
    // credentials.
    s.key = LX_TRY(credentials(s.folder, s.connection.id)).second;

    Json out;
    if (const auto *a = std::get_if<Read>(&action)) {
        out = LX_TRY(read_action_json(s, *a));
    } else if (const auto *a = std::get_if<Preview>(&action)) {
        LX_TRY_VOID(s.current());
        auto remote = LX_TRY(s.fetch(a->resource));
        LX_TRY_VOID(s.current());
        out = LX_TRY(preview_value(remote, a->reviewed));
    } else if (const auto *a = std::get_if<Import>(&action)) {
        auto remote = LX_TRY(s.fetch(a->resource));
        LX_TRY_VOID(s.current());
        // The empty refresh choice is what makes this an import. The refresh branch calls the same
        // function with its revisions and keep_local.
        out = LX_TRY(import_with_history(s.root, s.id, remote, a->reviewed, std::nullopt, *mode));
    } else if (const auto *a = std::get_if<Refresh>(&action)) {
        auto remote = LX_TRY(s.fetch(a->resource));
        LX_TRY_VOID(s.current());
        out = LX_TRY(import_with_history(s.root, s.id, remote, a->reviewed,
                                         RefreshChoice{a->revisions, a->keep_local}, *mode));
    } else if (const auto *a = std::get_if<Review>(&action)) {
        out = LX_TRY(review(s, *a));
    } else {
        out = LX_TRY(upload(s, std::get<Upload>(action)));
    }
    // Sorted keys give the result one stable member order whichever branch built it.
    return support::sort_keys(out);
}

} // namespace providers::helo
