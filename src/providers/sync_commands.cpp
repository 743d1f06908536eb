// The three sync commands: listing links, recording one, and the checkpoint around a sync.
#include <memory>

#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "git/fetch_history.h"
#include "git/git.h"
#include "project/project.h"
#include "drafts/drafts.h"
#include "providers/sync.h"
#include "templates/helo.h"
#include "templates/templates.h"
#include "support/control.h"
#include "support/random.h"
#include "support/text.h"

namespace provider_sync {

namespace {

// Counts the entries looked at, including skipped ones, so it bounds the work and not the number
// of links added.
constexpr std::size_t LEGACY_LIMIT = 2000;
// In bytes, not characters; an id of exactly 256 is accepted.
constexpr std::size_t REMOTE_LIMIT = 256;

// A missing member and one that is not text both read as "", so a comparison with a fixed word
// simply fails. Use member() where the two must be told apart.
std::string text_of(const Json &object, const char *key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Absence reads as null, so two objects that both lack the key compare equal.
Json member(const Json &object, const char *key) {
    auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

// "push" always records in history (a repository is made when the build allows it); "fetch"
// follows the caller's wish and the build.
Result<fetch_history::Mode> mode_for(const fs::path &root, std::string_view operation,
                                     std::optional<bool> commit) {
    if (operation == "push") {
        // Only an explicit false is refused; a caller that passes nothing gets the commit.
        if (commit == false)
            return fail("operation_disabled");
        return fetch_history::Mode(fetch_history::Mode::InitializeAndCommit);
    }
    return fetch_history::select(root, commit);
}

// The sync commands' shared start once the root and mode are known: the profile, the store lock,
// the profile's folder and accounts.
struct Session {
    // The lock is a member, so it is held for as long as the command keeps its Session. It is
    // optional because the Session is built before the lock is taken.
    connection_profiles::Scope scope;
    std::optional<support::Guarded<bool>::Lock> store;
    fs::path folder;
    Accounts accounts;
};

Result<Session> begin(std::string_view window) {
    Session session;
    session.scope = LX_TRY(connection_profiles::Scope::current(window));
    // The folder and the accounts are read after this, so another sync command cannot run between
    // reading them and using them.
    auto store = STORE().lock();
    if (!store)
        return fail("storage_unavailable");
    session.store.emplace(std::move(*store));
    session.folder = LX_TRY(session.scope.app_directory());
    session.accounts = LX_TRY(accounts(session.folder));
    return session;
}

// The profile and the window's project are still those the command started with.
Status still_current(const Session &session, project::Workspace &workspace, std::string_view window,
                     std::string_view root) {
    // Called right before a write, since the window may have moved to another profile or project
    // while files were read. The path root_for returns is dropped; only its refusal matters here.
    LX_TRY_VOID(session.scope.ensure_current(window));
    LX_TRY(root_for(workspace, window, root));
    return {};
}

// The legacy e-mail entries of ".lanternix/project.json" that no listed link covers, one per
// matching template connection, for the interface to confirm.
void append_legacy(const fs::path &root, const Accounts &accounts, std::vector<Json> &links) {
    // Each failure from here on returns quietly: these entries are an addition, and a missing or
    // odd project file must not fail the listing of the recorded links.
    auto document = project::read(root, ".lanternix/project.json");
    if (!document)
        return;
    auto record = support::parse_json(document->content);
    if (!record || !record->is_object())
        return;
    auto version = record->find("version");
    if (version == record->end() || !version->is_number() || *version != 1)
        return;
    auto emails = record->find("emails");
    if (emails == record->end() || !emails->is_array())
        return;
    std::size_t looked = 0;
    for (const auto &entry : *emails) {
        // Entries 1 to 2000 are looked at; the counter equals the limit when the next one comes
        // up, and the loop ends.
        if (looked++ == LEGACY_LIMIT)
            break;
        if (!entry.is_object())
            continue;
        auto source = entry.find("source");
        if (source == entry.end() || !source->is_string())
            continue;
        const auto &path = source->get_ref<const std::string &>();
        if (!source_path(root, path))
            continue;
        // A link of any connection covers the path. The links added below count too, so a second
        // entry with the same source is skipped once the first has matched an account. The test
        // runs before the account loop, so one entry can still yield a link for each matching
        // account.
        bool linked = false;
        for (const auto &link : links)
            linked = linked || (link.is_object() && link.contains("path") && link["path"] == *source);
        if (linked)
            continue;
        auto resource = entry.find("resource");
        if (resource == entry.end() || !resource->is_string())
            continue;
        for (const auto &[id, account] : accounts) {
            auto provider = text_of(account, "provider");
            // The helo provider is left out here as in provider_sync_remember, which refuses a
            // template link to it.
            if (text_of(account, "kind") != "template" ||
                member(account, "provider") != member(entry, "provider") || provider == "helo")
                continue;
            // For this provider the region must match as well. When neither side has one, both
            // read as null and match.
            if (provider == "customer_io" && member(account, "region") != member(entry, "region"))
                continue;
            Json link = Json::object();
            link["connection"] = id;
            link["provider"] = provider;
            link["adapter"] = "template";
            link["path"] = path;
            link["remote"] = *resource;
            // Marks the link as a proposal not yet in the index; the whole entry goes along under
            // "legacy" so the interface has what it needs to confirm it.
            link["needs_association"] = true;
            link["legacy"] = entry;
            auto editor = entry.find("editor_type");
            std::optional<std::string> wanted;
            if (editor != entry.end() && editor->is_string())
                wanted = editor->get<std::string>();
            if (auto type = template_editor_type(provider, wanted))
                link["editor_type"] = *type;
            links.push_back(std::move(link));
        }
    }
}

// HEAD's commit id when its tree holds exactly `content` at `path`; none otherwise (no HEAD, no
// such file, other bytes). A HEAD copy that cannot be read counts as different.
std::optional<std::string> head_holding(git_repository &repository, const fs::path &root,
                                        std::string_view path, std::string_view content) {
    // Without a HEAD there is nothing to compare, and the caller goes on to make a commit.
    auto head = git::current_head(repository);
    if (!head)
        return std::nullopt;
    auto committed = git::read_revision(repository, root, path);
    // Two levels to check: the read may fail, or it may succeed and find no such file. The bytes
    // must then be equal, so a change in line endings alone counts as different.
    if (committed && *committed && (*committed)->content == content)
        return head;
    return std::nullopt;
}

// Commits the source as it is now when HEAD does not hold exactly these bytes, so the recorded
// synced commit always holds what was synced.
Status checkpoint_source(git_repository &repository, const fs::path &root, std::string_view path,
                         const project::Document &document, const Session &session,
                         project::Workspace &workspace, std::string_view window, std::string_view root_text) {
    // Nothing is written when HEAD already holds the source, so recording the same text again adds
    // no checkpoint commit.
    if (head_holding(repository, root, path, document.content))
        return {};
    // Needed here because the caller's own check comes later, just before the index is written,
    // and this commit happens earlier.
    LX_TRY_VOID(still_current(session, workspace, window, root_text));
    LX_TRY(git::repair_import(repository, root));
    auto [name, email] = fetch_history::identity(repository);
    // Uses the bytes and revision the caller already read, so what is committed is the text that
    // was compared with HEAD.
    std::vector<git::Edit> edits{{std::string(path), document.content, document.revision}};
    LX_TRY(
        git::commit_selected(repository, root, "Checkpoint provider sync source", name, email, edits, true));
    return {};
}

} // namespace

Result<std::vector<Json>> provider_sync_links(project::Workspace &workspace, std::string_view window,
                                              std::string_view root_text) {
    LX_TRY_VOID(require(std::nullopt));
    auto root = LX_TRY(root_for(workspace, window, root_text));
    auto session = LX_TRY(begin(window));
    auto index = LX_TRY(load_index(root, session.scope.id));

    std::vector<Json> links;
    for (const auto &link : index.links) {
        // Converted through to_json so that recorded links have the same form as the rows from the
        // other sources. A link whose account is gone is left out of the answer but stays in the
        // index file.
        Json object = link;
        if (owned(object, session.accounts))
            links.push_back(std::move(object));
    }
    if (build_info::enabled("integrations.providers.helo.read")) {
        for (const auto &[id, account] : session.accounts) {
            if (text_of(account, "provider") != "helo")
                continue;
            // One account with a malformed id fails the whole listing, unlike the legacy entries,
            // which are skipped.
            if (!support::is_uuid(id))
                return fail("invalid_source");
            for (auto &row : LX_TRY(providers::helo::sync_links(root, id)))
                links.push_back(std::move(row));
        }
    }
    // Added after the index on purpose: unique_links lets the later link win, so a draft row
    // replaces a recorded link of the same connection and path, yet can take over its fingerprint,
    // name and subject.
    for (auto &row : LX_TRY(provider_drafts::sync_links(session.folder, root, session.accounts)))
        links.push_back(std::move(row));
    // These rows must give way to what is already listed. Since the later link wins in
    // unique_links, a row for a connection and path already present has to be dropped here and not
    // left to the merge.
    for (auto &row : LX_TRY(providers::templates::links(session.folder, root))) {
        if (!owned(row, session.accounts))
            continue;
        bool taken = false;
        for (const auto &link : links)
            taken = taken || (member(link, "connection") == member(row, "connection") &&
                              member(link, "path") == member(row, "path"));
        if (!taken)
            links.push_back(std::move(row));
    }
    // Last, because it proposes links only for sources that nothing above has covered.
    append_legacy(root, session.accounts, links);

    // The common gate for rows of all origins: an owned account and a source that may be linked.
    // It also catches index entries whose file format has since been switched off in the build.
    std::vector<Json> kept;
    for (auto &link : links) {
        auto path = member(link, "path");
        if (owned(link, session.accounts) && path.is_string() && source_path(root, path.get<std::string>()))
            kept.push_back(std::move(link));
    }
    // Collecting the links takes time; if the profile changed meanwhile, the list belongs to the
    // former one and must not be returned.
    LX_TRY_VOID(session.scope.ensure_current(window));
    return unique_links(kept);
}

Result<Json> provider_sync_remember(project::Workspace &workspace, std::string_view window,
                                    std::string_view root_text, std::string_view operation,
                                    const Association &association, std::optional<bool> commit) {
    // Checked first because the word becomes part of a build key in require(), and mode_for treats
    // anything but "push" as a fetch.
    if (operation != "push" && operation != "fetch")
        return fail("operation_disabled");
    LX_TRY_VOID(require(operation));
    auto root = LX_TRY(root_for(workspace, window, root_text));
    auto mode = LX_TRY(mode_for(root, operation, commit));
    auto session = LX_TRY(begin(window));

    auto found = session.accounts.find(association.connection);
    if (found == session.accounts.end())
        return fail("account_missing");
    const Json &account = found->second;
    auto provider = member(account, "provider");
    if (!provider.is_string())
        return fail("account_missing");
    auto kind = text_of(account, "kind");
    // The adapter the interface sends must agree with the account's own kind, so a template link
    // cannot be recorded against a draft account or the reverse.
    bool matches = (association.adapter == "draft" && kind == "draft") ||
                   (association.adapter == "template" && kind == "template" && provider != "helo");
    if (!matches)
        return fail("invalid_source");
    if (association.remote.empty() || association.remote.size() > REMOTE_LIMIT ||
        support::has_control(association.remote))
        return fail("invalid_source");
    LX_TRY_VOID(allowed(account, operation));
    LX_TRY(source_path(root, association.path));
    auto document = LX_TRY(project::read(root, association.path));
    // The file has changed since the interface read it, so what was synced is no longer what is on
    // disk. The command stops before any commit.
    if (document.revision != association.revision)
        return fail("review_again");

    auto repository = LX_TRY(mode.repository(root));
    // Must come before the link is built: synced_commit is read from HEAD below, and only after
    // this step does HEAD hold the synced source. Without a repository the step is skipped and
    // synced_commit stays null.
    if (repository)
        LX_TRY_VOID(checkpoint_source(**repository, root, association.path, document, session, workspace,
                                      window, root_text));
    // Read under the store lock, which is held past the write below, so no other sync command can
    // change the index in between.
    auto index = LX_TRY(load_index(root, session.scope.id));

    // The provider comes from the account, not from the request. The synced commit is HEAD before
    // the "Track" commit made below, so the index never has to name the commit that contains it.
    Link link{
        .connection = association.connection,
        .provider = provider.get<std::string>(),
        .adapter = association.adapter,
        .path = association.path,
        .remote = association.remote,
        .destination = association.destination,
        .record = association.record,
        .kind = association.kind,
        .editor_type = template_editor_type(provider.get<std::string>(), association.editor_type),
        .name = association.name,
        .subject = association.subject,
        .synced_commit = repository ? git::current_head(**repository) : std::nullopt,
        .fingerprint = association.fingerprint,
        .pending = false,
    };
    // Recording a pair again replaces its link and moves it to the end. With 2000 links, updating
    // one goes to 1999 and back to 2000 and passes; a new pair makes 2001 and is refused. The
    // index file is then untouched, though a source checkpoint may already have been made.
    std::erase_if(index.links, [&](const Link &old) {
        return old.connection == link.connection && old.path == link.path;
    });
    index.links.push_back(link);
    if (index.links.size() > LINK_LIMIT)
        return fail("library_full");

    auto index_file = index_path(session.scope.id);
    // Stays empty when there is no index to read, as with the first link of a profile.
    std::optional<std::string> index_revision;
    if (auto current = project::read(root, index_file))
        index_revision = current->revision;
    LX_TRY_VOID(still_current(session, workspace, window, root_text));
    auto message = "Track " + provider.get<std::string>() + " source sync";
    auto text = LX_TRY(index_text(index));
    // The source goes in with its unchanged text and the revision checked above, so it and the
    // index are applied in one step.
    std::vector<git::Edit> edits{
        {association.path, document.content, document.revision},
        {index_file, std::move(text), index_revision},
    };
    auto commit_id = LX_TRY(mode.apply(root, message, edits));
    Json reply = Json::object();
    reply["link"] = Json(link);
    // Null when the mode made no commit, for example when the project is kept as plain files.
    reply["commit"] = commit_id ? Json(*commit_id) : Json(nullptr);
    return reply;
}

Result<Json> provider_sync_checkpoint(project::Workspace &workspace, std::string_view window,
                                      std::string_view root_text, std::string_view connection,
                                      std::string_view path, std::string_view revision,
                                      std::string_view operation, const std::optional<std::string> &content,
                                      std::optional<bool> commit) {
    // A push sends the file as it stands, so new content is refused with it. A fetch may bring
    // content or leave it out.
    if (!((operation == "push" && !content) || operation == "fetch"))
        return fail("operation_disabled");
    LX_TRY_VOID(require(operation));
    auto root = LX_TRY(root_for(workspace, window, root_text));
    auto mode = LX_TRY(mode_for(root, operation, commit));
    auto session = LX_TRY(begin(window));

    auto found = session.accounts.find(connection);
    if (found == session.accounts.end())
        return fail("account_missing");
    LX_TRY_VOID(allowed(found->second, operation));
    LX_TRY(source_path(root, path));
    auto document = LX_TRY(project::read(root, path));
    // The revision must still match before anything is written, or fetched text would replace
    // edits the interface has not seen.
    if (document.revision != revision)
        return fail("review_again");
    LX_TRY_VOID(still_current(session, workspace, window, root_text));

    auto message = operation == "push" ? "Checkpoint provider sync source" : "Fetch provider source";
    // Without content the file's present text is used, so the checkpoint records the source
    // unchanged.
    std::vector<git::Edit> edits{
        {std::string(path), content ? *content : document.content, std::string(revision)}};
    std::optional<std::string> commit_id;
    std::optional<std::string> held;
    // Plain-file mode never looks for a repository; held stays empty and apply() below does the
    // writing.
    if (mode != fetch_history::Mode::FilesOnly)
        if (auto repository = LX_TRY(mode.repository(root))) {
            // Done before HEAD is consulted, in the same order as checkpoint_source, so the
            // comparison sees the repository after any repair.
            LX_TRY(git::repair_import(**repository, root));
            held = head_holding(**repository, root, path, edits.front().content);
        }
    if (held) {
        // HEAD already holds these bytes: that commit is the checkpoint, and no empty one is made.
        // A fetch that brings back HEAD's text over a changed file still writes it.
        if (edits.front().content != document.content)
            LX_TRY_VOID(fetch_history::write_files(root, edits));
        commit_id = std::move(held);
    } else {
        commit_id = LX_TRY(mode.apply(root, message, edits));
    }
    // Read again because a fetch may have changed the text. The reply then carries the new
    // revision, which provider_sync_remember needs to match when the link is recorded next.
    auto written = LX_TRY(project::read(root, path));
    Json reply = Json::object();
    reply["commit"] = commit_id ? Json(*commit_id) : Json(nullptr);
    reply["document"] = Json(written);
    return reply;
}

} // namespace provider_sync
