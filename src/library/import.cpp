// Remote entries coming into the library: imports, the comparison of a linked record with beehiiv,
// reconciling a reviewed remote revision, and linking files that already exist in the project.
#include <git2.h>

#include "git/impl.h"
#include "project/project.h"
#include "library/remote.h"
#include "support/random.h"

namespace provider_drafts::library {

using support::Json;

namespace {

Status draft_status(Kind kind, const Json &object) {
    return editable(kind == Kind::Draft, object);
}

// The object is the entry the record links: its string id equals `remote`, or neither has one.
bool same_remote(const Json &object, const std::optional<std::string> &remote) {
    // An id that is not a string counts as absent: a numeric 7 matches a record without a remote
    // and no other.
    const Json &id = member(object, "id");
    if (id.is_string())
        return remote && *remote == id.get_ref<const std::string &>();
    return !remote;
}

// Stores the content as an object that no tree or commit refers to yet. Git names blobs by
// content, so writing the same text twice gives the same id; reconciling relies on this to compare
// local text with HEAD.
Result<git_oid> write_blob(git_repository &repository, std::string_view content) {
    git_oid oid;
    if (git_blob_create_from_buffer(&oid, &repository, content.data(), content.size()) < 0)
        return fail("storage_unavailable");
    return oid;
}

// The id at the end keeps two entries with the same name, or with names that slug alike, from
// sharing a file.
std::string source_path(Kind kind, std::string_view name, std::string_view id) {
    return "beehiiv/" + std::string(collection_word(kind)) + "/" + slug(name) + "-" + std::string(id) +
           ".html";
}

// Whether HEAD's tree lacks `path` or holds other content there.
bool differs_from_head(git_tree *head, const std::string &path, const git_oid &blob) {
    // Without a HEAD tree, as before the first commit, everything counts as different. A failed
    // lookup below is treated the same way, so doubt leads to an extra checkpoint and not to a
    // skipped one.
    if (!head)
        return true;
    git_tree_entry *raw = nullptr;
    if (git_tree_entry_bypath(&raw, head, path.c_str()) < 0)
        return true;
    git::TreeEntry entry(raw);
    return !git_oid_equal(git_tree_entry_id(entry.get()), &blob);
}

// The record file as it is written here: the record's text ending with one line feed.
Result<std::string> record_file(const Record &record) {
    auto text = record_text(record);
    if (!text)
        return fail("storage_unavailable");
    return project::final_newline(std::move(*text));
}

} // namespace

// Puts the record and its source through `mode.apply` as one set of edits. An import passes the
// fetched HTML as `source`, while `reconcile_with_history` passes the local text to secure it
// before a replacement.
Result<std::optional<std::string>> checkpoint_fetch(const fs::path &root, const Record &record,
                                                    std::string_view source, std::string_view message,
                                                    fetch_history::Mode mode) {
    LX_TRY_VOID(validate(record));
    auto text = LX_TRY(record_file(record));
    std::vector<git::Edit> edits;
    edits.push_back(LX_TRY(edit(root, record_path(record.id), std::move(text))));
    edits.push_back(LX_TRY(edit(root, record.path, std::string(source))));
    // This mode also keeps a rendered copy beside the editable source, so the fetched text
    // survives later edits to that source.
    if (mode == fetch_history::Mode::FilesOnly)
        edits.push_back(LX_TRY(edit(root, rendered_path(record.id), std::string(source))));
    return mode.apply(root, message, edits);
}

// The order matters: the entry is validated before the repository is touched, an interrupted
// import is repaired before existing records are searched, and room is checked before a blob is
// written. The returned commit id is empty when the entry was imported earlier and nothing has
// changed.
Result<std::pair<Record, std::optional<std::string>>>
import_with_history(const fs::path &root, std::string_view connection, std::string_view publication,
                    Kind kind, const Json &object, fetch_history::Mode mode) {
    auto remote = text(member(object, "id"));
    if (!remote)
        return fail("unexpected_response");
    LX_TRY_VOID(kind_id(kind, *remote));
    LX_TRY_VOID(typed_id(publication, "pub_"));
    LX_TRY_VOID(draft_status(kind, object));
    auto remote_html = LX_TRY(html(object));
    auto fp = fingerprint(object);
    auto repo = LX_TRY(mode.repository(root));
    // A record an interrupted commit wrote is finished or rolled back before it is taken for an
    // import made already.
    if (repo)
        LX_TRY(git::repair_import(**repo, root));
    for (auto &existing : LX_TRY(records(root))) {
        // All four fields must match, so the same remote id under another connection or
        // publication is a separate import.
        if (existing.connection != connection || existing.publication != publication ||
            existing.kind != kind || existing.remote != remote)
            continue;
        // An equal fingerprint makes a repeated import harmless: the existing record comes back
        // without a commit id. A different one is an error here, because remote changes to a
        // linked record go through `incoming` and `reconcile_with_history`, which look at local
        // edits first.
        if (existing.fingerprint == fp)
            return std::pair{std::move(existing), std::optional<std::string>()};
        return fail("already_imported");
    }
    // Checked after the search for duplicates, so repeating an earlier import needs no free room.
    // The last argument is 2 in the mode where `checkpoint_fetch` adds the rendered copy.
    LX_TRY_VOID(room_for(root, 1, mode == fetch_history::Mode::FilesOnly ? 2 : 1));
    Record record;
    record.id = support::uuid_v4();
    record.connection = std::string(connection);
    record.publication = std::string(publication);
    record.kind = kind;
    record.name = title(object);
    record.path = source_path(kind, record.name, record.id);
    record.subject = subject(object);
    record.remote = *remote;
    record.details = details(object);
    record.versions.push_back(Version{*remote, std::nullopt});
    record.fingerprint = fp;
    // Remembers the fetched HTML by its blob id as the baseline for later comparisons, which must
    // not move when the source file is edited.
    if (repo)
        record.synced_blob = git::oid_text(LX_TRY(write_blob(**repo, remote_html)));
    // The handle is released first; applying the edits works from `root`.
    repo.reset();
    auto message = "Import beehiiv " + std::string(collection_word(kind)) + ": " + record.name;
    auto commit_id = LX_TRY(checkpoint_fetch(root, record, remote_html, message, mode));
    return std::pair{std::move(record), std::move(commit_id)};
}

// Compares three texts: the last synced one, the local file and the remote entry. The record is
// read again from disk because `given` may have been loaded before the remote entry was fetched; a
// changed connection, publication or remote id then ends in `review_changed`.
Result<Json> incoming(const fs::path &root, const Record &given, const Json &object) {
    auto stored = LX_TRY(read_record(root, given.id));
    if (stored.connection != given.connection || stored.publication != given.publication ||
        !same_remote(object, stored.remote))
        return fail("review_changed");
    if (stored.pending)
        return fail("resume_existing");
    LX_TRY_VOID(draft_status(stored.kind, object));
    auto local = LX_TRY(project::read(root, stored.path));
    auto remote_html = LX_TRY(html(object));
    auto previous = synced_source(root, stored);
    auto fp = fingerprint(object);
    bool changed = stored.fingerprint != fp;
    // A missing baseline counts as a local edit, so text of unknown origin is not taken as
    // replaceable. `details` holds the entry as last synced, so a title or subject that differs
    // from it was changed locally.
    bool local_edits = !previous || *previous != local.content || title(stored.details) != stored.name ||
                       subject(stored.details) != stored.subject;
    bool remote_differs =
        remote_html != local.content || title(object) != stored.name || subject(object) != stored.subject;
    Json source{{"record", Json(stored)},
                {"content", local.content},
                {"revision", local.revision},
                {"previous", previous.value_or("")}};
    // Take a baseline A. Local A with remote B needs no resolution, as nothing local would be
    // lost. Local C with remote B needs one, and is a conflict if the fingerprint moved too. Local
    // C with remote A and an unchanged fingerprint needs resolution but is no conflict. Local B
    // with remote B, and equal names and subjects, needs neither.
    return Json{{"status", "incoming"},
                {"source", std::move(source)},
                {"content", remote_html},
                {"fingerprint", fp},
                {"changed", changed},
                {"needs_resolution", local_edits && remote_differs},
                {"conflict", changed && local_edits && remote_differs}};
}

// Takes a reviewed remote revision into the record. With `replace` the remote text, name and
// subject overwrite the local ones; without it only the sync state moves forward and the local
// work stays. An empty result means there was nothing to record.
Result<std::optional<std::string>> reconcile_with_history(const fs::path &root, std::string_view id,
                                                          const Json &object, std::string_view reviewed,
                                                          std::string_view revision, bool replace,
                                                          bool resolve_conflict, fetch_history::Mode mode) {
    auto record = LX_TRY(read_record(root, id));
    if (record.pending)
        return fail("resume_existing");
    if (!same_remote(object, record.remote))
        return fail("invalid_identifier");
    LX_TRY_VOID(draft_status(record.kind, object));
    auto local = LX_TRY(project::read(root, record.path));
    // Both sides must still be what the caller reviewed: `revision` pins the local file and,
    // below, `reviewed` pins the remote entry. A change to either since then stops the import
    // before anything is written.
    if (local.revision != revision)
        return fail("review_changed");
    if (fingerprint(object) != reviewed)
        return fail("stale_draft");
    auto comparison = LX_TRY(incoming(root, record, object));
    bool needs_resolution = comparison["needs_resolution"].get<bool>();
    if (needs_resolution) {
        // Diverging texts need an explicit choice even if `replace` is false. Templates are gated
        // by a further setting, drafts are not.
        if (!resolve_conflict)
            return fail("template_conflict");
        if (record.kind == Kind::Template)
            LX_TRY_VOID(require("templates.resolveConflicts"));
    }
    // With an unchanged fingerprint there is one reason to go on: `replace` over diverging local
    // edits, which puts the remote text back. Otherwise a new commit would add nothing.
    if (!comparison["changed"].get<bool>() && !(replace && needs_resolution))
        return std::optional<std::string>();

    // Local work the user has not committed is secured first, so that the import can be undone.
    if (auto repo = LX_TRY(mode.repository(root))) {
        git::Tree tree;
        // A repository without a commit leaves `tree` null, so both files count as changed and the
        // checkpoint is made.
        if (auto head = git::head_oid(**repo)) {
            if (auto loaded = git::load_commit(**repo, *head))
                tree = std::move(loaded->tree);
        }
        auto record_text = LX_TRY(record_file(record));
        auto source_blob = LX_TRY(write_blob(**repo, local.content));
        auto record_blob = LX_TRY(write_blob(**repo, record_text));
        bool source_changed = differs_from_head(tree.get(), record.path, source_blob);
        bool record_changed = differs_from_head(tree.get(), record_path(record.id), record_blob);
        // The tree belongs to the repository and must be freed before it. Both are released before
        // the checkpoint commit.
        tree.reset();
        repo->reset();
        if (source_changed || record_changed)
            LX_TRY(checkpoint_fetch(root, record, local.content, "Before importing beehiiv remote changes",
                                    mode));
    }

    auto remote_html = LX_TRY(html(object));
    record.fingerprint = std::string(reviewed);
    record.details = details(object);
    // Dropped first, so that without a repository the record does not keep naming the blob of an
    // earlier sync.
    record.synced_blob.reset();
    if (auto repo = LX_TRY(mode.repository(root)))
        record.synced_blob = git::oid_text(LX_TRY(write_blob(**repo, remote_html)));
    record.synced_file = false;
    // When local edits are kept, `details` already describes the new remote entry while name and
    // subject stay local. If they differ, `incoming` goes on reporting them as local edits.
    if (replace) {
        record.name = title(object);
        record.subject = subject(object);
    }
    auto text = LX_TRY(record_file(record));
    std::vector<git::Edit> edits;
    edits.push_back(LX_TRY(edit(root, record_path(record.id), std::move(text))));
    edits.push_back(LX_TRY(edit(root, rendered_path(record.id), remote_html)));
    // Built directly to carry the revision the caller reviewed, unlike the edits made through
    // `edit`. Without `replace` the content is the text just read, so the source is part of the
    // change but keeps its words.
    edits.push_back(git::Edit{record.path, replace ? remote_html : local.content, std::string(revision)});
    return mode.apply(root,
                      replace ? "Import reviewed beehiiv changes"
                              : "Accept beehiiv remote revision and retain local edits",
                      edits);
}

// Links a file where it stands and leaves its text alone. With an `object` the record also gets
// the remote id, fingerprint and baseline; with a null one it has no remote, and `same_remote`
// then matches it to entries without an id.
Result<Record> link_source_remote(const fs::path &root, std::string_view connection,
                                  std::string_view publication, Kind kind, std::string_view path,
                                  std::string_view name, std::string_view subject_text, const Json *object,
                                  PushHistory history) {
    LX_TRY_VOID(typed_id(publication, "pub_"));
    LX_TRY_VOID(valid_name(name));
    if (kind == Kind::Draft)
        LX_TRY_VOID(valid_name(subject_text));
    // Only failure matters here; the record stores the path as given.
    LX_TRY(project::resolve(root, path));
    // Before the repository is made or an object written for the link.
    LX_TRY_VOID(room_for(root, 1, object && history == PushHistory::files ? 2 : 1));
    Record record;
    record.id = support::uuid_v4();
    record.connection = std::string(connection);
    record.publication = std::string(publication);
    record.kind = kind;
    record.path = std::string(path);
    record.local_source = true;
    record.name = std::string(name);
    record.subject = std::string(subject_text);
    record.details = Json::object();
    std::optional<std::string> remote_html;
    if (object) {
        LX_TRY_VOID(draft_status(kind, *object));
        auto remote = text(member(*object, "id"));
        if (!remote)
            return fail("invalid_identifier");
        LX_TRY_VOID(kind_id(kind, *remote));
        record.remote = *remote;
        record.fingerprint = fingerprint(*object);
        record.details = details(*object);
        record.versions.push_back(Version{*remote, std::nullopt});
        remote_html = LX_TRY(html(*object));
        // Checked here so that a bad record or unreadable source fails before a repository is made
        // or a blob written. The check after this branch covers records without an object and the
        // baseline fields set below.
        LX_TRY_VOID(validate(record));
        LX_TRY(project::read(root, path));
        // The baseline goes to one of two places: a snapshot file, written with the edits further
        // down, or a blob in the repository.
        if (history == PushHistory::files) {
            record.synced_file = true;
        } else {
            auto repo = LX_TRY(repository(root));
            record.synced_blob = git::oid_text(LX_TRY(write_blob(*repo, *remote_html)));
        }
    }
    LX_TRY_VOID(validate(record));
    // A link an interrupted commit wrote is finished or rolled back before it is taken for one made
    // already, so that the same request, tried again, finishes it.
    if (history == PushHistory::commit)
        LX_TRY_VOID(fetch_history::Mode(fetch_history::Mode::Commit).settle(root));
    // Unlike an import, a link is a duplicate by connection and path, whatever its remote id, and
    // an identical one is refused as well.
    for (const auto &existing : LX_TRY(records(root)))
        if (existing.connection == record.connection && existing.path == record.path)
            return fail("already_imported");
    // Read after the settling above, which may have finished or undone an earlier write.
    auto local = LX_TRY(project::read(root, path));
    std::vector<git::Edit> edits;
    // In commit mode the source itself joins the commit with its text unchanged, so the linked
    // file is in history together with its record. In the other case the source is not among the
    // edits, and the remote HTML is saved as the snapshot.
    if (history == PushHistory::commit)
        edits.push_back(LX_TRY(edit(root, path, std::move(local.content))));
    else if (remote_html)
        edits.push_back(LX_TRY(edit(root, snapshot_path(record.id), *remote_html)));
    edits.push_back(LX_TRY(record_edit(root, record)));
    LX_TRY(apply_history(history, root, "Link local source to beehiiv", edits));
    return record;
}

} // namespace provider_drafts::library
