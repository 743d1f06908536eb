// Library records: their file form, listing, validation, the repository their commits go into, the
// last synchronised source and the links they offer to the provider sync view.
#include <system_error>

#include "context/build_info.h"
#include "git/fetch_history.h"
#include "git/impl.h"
#include "library/library.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace provider_drafts::library {

using support::Json;

namespace {
namespace lx_library_records {

// Keeps what ties a local HTML source to a beehiiv template or draft as one JSON file per UUID in
// a folder of the project. Reading goes from file text through JSON to a Record and then through
// validate; listing repeats this for each UUID-named file, so a single bad record fails the whole
// listing. Writing goes the other way: record_edit validates and serialises, edit notes the
// revision now on disk, and commit turns such edits into a git commit. The functions share no
// state in memory and look at the disk again on each call.
constexpr std::string_view KIND_NAMES[] = {"template", "draft"};

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (auto &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// The record id a name of the record folder stands for ("<uuid>.json"); none for any other file.
std::optional<std::string> record_id(std::string_view raw) {
    auto name = support::lossy_utf8(raw);
    // The rendered and snapshot files of a record lie in the same folder but end in ".html", so
    // they stop here. The length test keeps the subtraction below from wrapping around; a bare
    // ".json" leaves an empty stem, which is no UUID.
    if (name.size() < 5 || !name.ends_with(".json"))
        return std::nullopt;
    auto id = support::parse_uuid(std::string_view(name).substr(0, name.size() - 5));
    return id ? std::optional(std::move(*id)) : std::nullopt;
}

Json optional_json(const std::optional<std::string> &value) {
    return value ? Json(*value) : Json(nullptr);
}

} // namespace lx_library_records
} // namespace

std::string_view kind_name(Kind kind) {
    using lx_library_records::KIND_NAMES;
    // The enum value is the array index, so KIND_NAMES has to follow the order of Kind. The names
    // are also what kind_from accepts when a record is read back.
    return KIND_NAMES[int(kind)];
}
// The word is used twice: as the folder below "beehiiv/" that validate demands and as part of the
// build flag that sync_links asks for. The remote paths use other words, see collection.
std::string_view collection_word(Kind kind) {
    return kind == Kind::Template ? "templates" : "drafts";
}
std::string_view kind_prefix(Kind kind) {
    return kind == Kind::Template ? "post_template_" : "post_";
}
std::optional<Kind> kind_from(std::string_view name) {
    if (name == "template")
        return Kind::Template;
    if (name == "draft")
        return Kind::Draft;
    return std::nullopt;
}

// The rest after the prefix must be a whole UUID, which keeps overlapping prefixes apart:
// "post_template_<uuid>" does start with "post_", but the remaining "template_<uuid>" does not
// parse, so a template id is refused where a draft id is wanted.
Status typed_id(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix) || !support::parse_uuid(text.substr(prefix.size())))
        return fail("invalid_identifier");
    return {};
}

Status kind_id(Kind kind, std::string_view text) {
    return typed_id(text, kind_prefix(kind));
}

Result<std::string> collection(Kind kind, std::string_view publication) {
    // Checked before it is joined into the path, so text that is not "pub_" and a UUID never
    // becomes part of a request.
    LX_TRY_VOID(typed_id(publication, "pub_"));
    return "/v2/publications/" + std::string(publication) +
           (kind == Kind::Template ? "/post_templates" : "/posts");
}

// ---- File form

void to_json(Json &out, const Record &record) {
    using lx_library_records::optional_json;
    // Absent optional values are written as null rather than left out, so the file keeps the same
    // set of keys, with synced_file as the one exception.
    out = Json::object();
    out["version"] = record.version;
    out["id"] = record.id;
    out["connection"] = record.connection;
    out["publication"] = record.publication;
    out["kind"] = kind_name(record.kind);
    out["path"] = record.path;
    out["local_source"] = record.local_source;
    out["name"] = record.name;
    out["subject"] = record.subject;
    out["remote"] = optional_json(record.remote);
    out["fingerprint"] = optional_json(record.fingerprint);
    // Sorted so that the same details arriving in another key order give the same file text and no
    // needless change in a commit.
    out["details"] = support::sort_keys(record.details);
    out["template"] = optional_json(record.template_id);
    out["synced_blob"] = optional_json(record.synced_blob);
    // Written only when true; the reader takes a missing key as the default of Record.
    if (record.synced_file)
        out["synced_file"] = true;
    Json versions = Json::array();
    for (const auto &version : record.versions)
        versions.push_back(
            Json{{"remote", version.remote}, {"source_commit", optional_json(version.source_commit)}});
    out["versions"] = std::move(versions);
    out["pending"] = optional_json(record.pending);
}

Result<Record> record_from_json(const Json &j) {
    // A wrong shape gives this one code wherever it is found. Rules about the values themselves
    // belong to validate, which answers with other codes.
    auto unreadable = [] { return fail("storage_unavailable"); };
    if (!j.is_object())
        return unreadable();
    auto find = [&](std::string_view key) -> const Json * {
        auto it = j.find(key);
        return it == j.end() ? nullptr : &*it;
    };
    auto string_at = [&](std::string_view key, std::string &into) {
        const Json *v = find(key);
        if (!v || !v->is_string())
            return false;
        into = v->get<std::string>();
        return true;
    };
    auto optional_at = [&](std::string_view key, std::optional<std::string> &into) {
        return optional_string(j, key, into);
    };
    // A missing flag is accepted and leaves the field as it was, but a value of another type, such
    // as the string "true", refuses the record.
    auto flag_at = [&](std::string_view key, bool &into) {
        const Json *v = find(key);
        if (!v)
            return true;
        if (!v->is_boolean())
            return false;
        into = v->get<bool>();
        return true;
    };
    // Stores the form that parse_uuid returns, not the text of the file, so read_record can
    // compare ids as plain strings.
    auto uuid_at = [&](std::string_view key, std::string &into) {
        std::string text;
        if (!string_at(key, text))
            return false;
        auto parsed = support::parse_uuid(text);
        if (!parsed)
            return false;
        into = std::move(*parsed);
        return true;
    };
    Record out;
    const Json *version = find("version");
    // The range is tested before the narrowing to 8 bits: 257 would otherwise become 1 and pass
    // validate as the supported version. Negative and fractional numbers fail the unsigned test.
    if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() > 255)
        return unreadable();
    out.version = std::uint8_t(version->get<std::uint64_t>());
    std::string kind;
    if (!uuid_at("id", out.id) || !uuid_at("connection", out.connection) ||
        !string_at("publication", out.publication) || !string_at("kind", kind) ||
        !string_at("path", out.path) || !string_at("name", out.name) || !string_at("subject", out.subject) ||
        !flag_at("local_source", out.local_source) || !flag_at("synced_file", out.synced_file) ||
        !optional_at("remote", out.remote) || !optional_at("fingerprint", out.fingerprint) ||
        !optional_at("template", out.template_id) || !optional_at("synced_blob", out.synced_blob))
        return unreadable();
    auto parsed_kind = kind_from(kind);
    if (!parsed_kind)
        return unreadable();
    out.kind = *parsed_kind;
    // The key must be there, but its value may be of any JSON type, null included.
    const Json *details = find("details");
    if (!details)
        return unreadable();
    out.details = *details;
    const Json *versions = find("versions");
    if (!versions || !versions->is_array())
        return unreadable();
    for (const auto &v : *versions) {
        if (!v.is_object())
            return unreadable();
        auto remote = v.find("remote");
        if (remote == v.end() || !remote->is_string())
            return unreadable();
        Version entry{remote->get<std::string>(), std::nullopt};
        auto commit = v.find("source_commit");
        // A missing source_commit and a null one both mean that no commit is known; any other
        // value that is not a string refuses the whole record.
        if (commit != v.end() && !commit->is_null()) {
            if (!commit->is_string())
                return unreadable();
            entry.source_commit = commit->get<std::string>();
        }
        out.versions.push_back(std::move(entry));
    }
    const Json *pending = find("pending");
    if (pending && !pending->is_null()) {
        if (!pending->is_string())
            return unreadable();
        auto parsed = support::parse_uuid(pending->get<std::string>());
        if (!parsed)
            return unreadable();
        out.pending = std::move(*parsed);
    }
    return out;
}

Result<Record> record_from_text(std::string_view text) {
    // With a repeated key the value that counts would depend on the parser, so such a file is
    // refused instead of read one way or the other.
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed)
        return fail("storage_unavailable");
    return record_from_json(*parsed);
}

Result<std::string> record_text(const Record &record) {
    // The strict handler throws when a string is not valid UTF-8. The exception is turned into an
    // error here, so callers see only the Result and no altered text is written.
    try {
        return Json(record).dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &) {
        return fail("storage_unavailable");
    }
}

std::string record_path(std::string_view id) {
    return std::string(FOLDER) + "/" + std::string(id) + ".json";
}
std::string rendered_path(std::string_view id) {
    return std::string(FOLDER) + "/" + std::string(id) + ".rendered.html";
}
std::string snapshot_path(std::string_view id) {
    return std::string(FOLDER) + "/" + std::string(id) + ".source.html";
}

// ---- Validation and reading

Status validate(const Record &record) {
    using lx_library_records::lower_ascii;
    LX_TRY_VOID(typed_id(record.publication, "pub_"));
    if (record.version != 1)
        return fail("invalid_source");
    // Sources that are not marked local must lie in the folder of their kind: a draft at
    // "beehiiv/drafts/a.html" passes, the same file under "beehiiv/templates/" does not. Unlike
    // the extension below, this prefix is compared with regard to case.
    if (!record.local_source &&
        !record.path.starts_with("beehiiv/" + std::string(collection_word(record.kind)) + "/"))
        return fail("invalid_source");
    auto lower = lower_ascii(record.path);
    if (record.path.empty() || !(lower.ends_with(".html") || lower.ends_with(".htm")))
        return fail("invalid_source");
    std::string_view rest = record.path;
    // Walks the path one segment at a time. "a/b.html" gives "a" and "b.html" and passes;
    // "/a.html" and "a//b.html" give an empty segment, and "../a.html" or "a/.git/b.html" one with
    // a leading dot, so those are refused. The last segment is tested too, before the loop ends.
    while (true) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (segment.empty() || segment.front() == '.')
            return fail("invalid_source");
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // The remote id must fit the kind of the record, while the template a record names has the
    // template prefix whatever that kind is.
    if (record.remote)
        LX_TRY_VOID(kind_id(record.kind, *record.remote));
    if (record.template_id)
        LX_TRY_VOID(typed_id(*record.template_id, "post_template_"));
    return {};
}

// The id is brought to canonical form before it becomes a file name, so other text never reaches
// the disk as a path.
Result<Record> read_record(const fs::path &root, std::string_view id) {
    auto canonical = support::parse_uuid(id);
    if (!canonical)
        return fail("invalid_identifier");
    auto document = LX_TRY(project::read(root, record_path(*canonical)));
    auto record = LX_TRY(record_from_text(document.content));
    LX_TRY_VOID(validate(record));
    // The id inside the file must match its name; a record file copied under another UUID is
    // refused rather than listed as a second record with the same id.
    if (record.id != *canonical)
        return fail("invalid_source");
    // Only the refusal matters here, the resolved path is dropped: validate looks at the path as
    // text, this checks it against the project on disk.
    LX_TRY(project::resolve(root, record.path));
    return record;
}

namespace {
namespace lx_library_records {

// The names in the record folder, at most one past ENTRY_LIMIT; none when it does not exist. Listed
// through the folder opened beneath the project, so a folder swapped for a link after the check
// lists nothing from elsewhere.
Result<std::vector<std::string>> folder_names(const fs::path &root) {
    LX_TRY(project::resolve(root, FOLDER));
    auto folder = project::HeldFolder::open(root, FOLDER);
    // A project without the folder simply has no records, so this is an empty success. The test
    // compares the message text, so it must stay equal to the one HeldFolder::open gives.
    if (!folder && folder.error() == "File does not exist")
        return std::vector<std::string>();
    if (!folder)
        return fail(project::held_refusal(folder.error()) ? folder.error()
                                                          : std::string("storage_unavailable"));
    // One entry more than allowed is enough for the callers to see that the folder is over the
    // limit, without reading a huge folder to its end.
    auto entries = folder->items(ENTRY_LIMIT + 1);
    if (!entries)
        return fail("storage_unavailable");
    std::vector<std::string> names;
    names.reserve(entries->size());
    for (auto &[raw, type] : *entries)
        names.push_back(std::move(raw));
    return names;
}

} // namespace lx_library_records
} // namespace

Result<std::vector<Record>> records(const fs::path &root) {
    using lx_library_records::folder_names, lx_library_records::record_id;
    auto names = LX_TRY(folder_names(root));
    if (names.size() > ENTRY_LIMIT)
        return fail("library_full");
    std::vector<std::string> ids;
    for (const auto &raw : names)
        if (auto id = record_id(raw))
            ids.push_back(std::move(*id));
    std::vector<Record> out;
    out.reserve(ids.size());
    // The first record that cannot be read ends the listing with its error, so callers never take
    // a partial list for the full one.
    for (const auto &id : ids)
        out.push_back(LX_TRY(read_record(root, id)));
    if (out.size() > RECORD_LIMIT)
        return fail("library_full");
    return out;
}

// To be asked before files are added. The two limits are separate: a new record with a snapshot
// beside it is one record but two entries. As folder_names returns up to ENTRY_LIMIT + 1 names, a
// folder already over the limit is refused even when nothing is to be added.
Status room_for(const fs::path &root, std::size_t records_added, std::size_t entries_added) {
    using lx_library_records::folder_names, lx_library_records::record_id;
    auto names = LX_TRY(folder_names(root));
    // Counted by name as the listing counts them: a file it would not read as a record still takes
    // an entry.
    std::size_t held = 0;
    for (const auto &raw : names)
        held += record_id(raw).has_value();
    if (held + records_added > RECORD_LIMIT || names.size() + entries_added > ENTRY_LIMIT)
        return fail("library_full");
    return {};
}

Result<std::optional<Record>> linked_record(const fs::path &root, std::string_view connection,
                                            std::string_view publication, Kind kind,
                                            std::string_view remote) {
    // Returns the first match in folder order. A record without a remote id never matches, and an
    // unreadable record makes the search fail instead of answering that nothing is linked.
    for (auto &record : LX_TRY(records(root)))
        if (record.connection == connection && record.publication == publication && record.kind == kind &&
            record.remote && *record.remote == remote)
            return std::optional<Record>(std::move(record));
    return std::optional<Record>();
}

// ---- Repository and commits

Result<git::Repository> read_repository(const fs::path &root) {
    std::error_code ec;
    // symlink_status looks at the entry itself. A linked .git could lead to a repository outside
    // the project, so it is refused before anything is opened.
    if (fs::symlink_status(root / ".git", ec).type() == fs::file_type::symlink)
        return fail("invalid_source");
    auto repo = LX_TRY(fetch_history::repository(root));
    if (!repo)
        return fail("git_required");
    return std::move(*repo);
}

Result<git::Repository> repository(const fs::path &root) {
    std::error_code ec;
    auto dot_git = root / ".git";
    bool present = fs::exists(fs::status(dot_git, ec));
    // status follows links, so a dangling .git link looks absent. The second test keeps it from
    // being initialised over; read_repository below then refuses it.
    if (!present && fs::symlink_status(dot_git, ec).type() != fs::file_type::symlink) {
        if (!build_info::enabled("git.initialize"))
            return fail("git_required");
        git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        options.flags = GIT_REPOSITORY_INIT_MKPATH;
        if (!git::init_handle(root, options))
            return fail("git_required");
    }
    auto repo = LX_TRY(read_repository(root));
    // Runs on this path only, before a caller can commit; read_repository on its own neither
    // creates nor repairs.
    LX_TRY(git::repair_import(*repo, root));
    return repo;
}

Result<std::string> commit(const fs::path &root, std::string_view message,
                           const std::vector<git::Edit> &edits) {
    auto repo = LX_TRY(repository(root));
    auto [name, email] = fetch_history::identity(*repo);
    return git::commit_selected(*repo, root, message, name, email, edits, true);
}

Result<git::Edit> edit(const fs::path &root, std::string_view path, std::string content) {
    LX_TRY(project::resolve(root, path));
    // Stays empty for a file that does not exist yet; otherwise it holds the revision of the
    // content as it is now, so the edit carries the state it was based on.
    std::optional<std::string> expected;
    // Looked at beneath the opened project folder, as the read that follows.
    if (LX_TRY(project::item_type(root, path)) != project::ItemType::missing)
        expected = LX_TRY(project::read(root, path)).revision;
    return git::Edit{std::string(path), std::move(content), std::move(expected)};
}

Result<git::Edit> record_edit(const fs::path &root, const Record &record) {
    // Validated before serialising, so a record that read_record would refuse by these rules is
    // not written, where it would block every later listing.
    LX_TRY_VOID(validate(record));
    auto text = LX_TRY(record_text(record));
    if (!text.ends_with('\n'))
        text += '\n';
    return edit(root, record_path(record.id), std::move(text));
}

// ---- Last synchronised source

std::optional<std::string> synced_source(const fs::path &root, const Record &record) {
    // The snapshot is final when the record says it has one: if it cannot be read the answer is
    // none, without falling back to the blob or the rendered file, which may hold another text.
    if (record.synced_file) {
        auto document = project::read(root, snapshot_path(record.id));
        return document ? std::optional<std::string>(std::move(document->content)) : std::nullopt;
    }
    // Forty characters are the hex form of a full SHA-1 id. Any failure from here on, be it no
    // repository, an unknown object, too large a blob or bytes that are not UTF-8, falls through
    // to the rendered file.
    if (record.synced_blob && record.synced_blob->size() == 40) {
        if (auto repo = read_repository(root)) {
            git_oid oid;
            git_blob *raw = nullptr;
            if (git_oid_fromstrn(&oid, record.synced_blob->data(), 40) == 0 &&
                git_blob_lookup(&raw, repo->get(), &oid) == 0) {
                git::Blob blob(raw);
                auto size = git_blob_rawsize(blob.get());
                if (size >= 0 && std::uint64_t(size) <= git::COMMITTED_LIMIT) {
                    // Copied with its explicit size, because the bytes belong to the blob object,
                    // which goes away at the end of this block, and may contain zero bytes.
                    std::string text(static_cast<const char *>(git_blob_rawcontent(blob.get())),
                                     std::size_t(size));
                    if (support::is_utf8(text))
                        return text;
                }
            }
        }
    }
    auto document = project::read(root, rendered_path(record.id));
    return document ? std::optional<std::string>(std::move(document->content)) : std::nullopt;
}

// ---- Sync links

Result<std::vector<Json>> sync_links(const fs::path &root,
                                     const std::map<std::string, Json, std::less<>> &accounts) {
    using lx_library_records::optional_json;
    std::vector<Json> out;
    // A disabled library is an empty success, and the record folder is not touched, so damaged
    // records cannot fail the view then.
    if (!build_info::enabled("integrations.providers.beehiiv.library.enabled"))
        return out;
    for (const auto &record : LX_TRY(records(root))) {
        auto account = accounts.find(record.connection);
        // Records whose connection is not among the given accounts, or belongs to another
        // provider, are left out silently. They have still been read, so an unreadable one fails
        // the call all the same.
        if (account == accounts.end() || member(account->second, "provider") != Json("beehiiv"))
            continue;
        // Each kind has its own switch below the general one; for a draft the key is
        // "integrations.providers.beehiiv.library.drafts.enabled".
        if (!build_info::enabled("integrations.providers.beehiiv.library." +
                                 std::string(collection_word(record.kind)) + ".enabled"))
            continue;
        out.push_back(Json{{"connection", record.connection},
                           {"provider", "beehiiv"},
                           {"adapter", "beehiiv"},
                           {"path", record.path},
                           {"remote", optional_json(record.remote)},
                           {"record", record.id},
                           {"destination", record.publication},
                           {"kind", kind_name(record.kind)},
                           {"name", record.name},
                           {"subject", record.subject},
                           {"pending", record.pending.has_value()}});
    }
    return out;
}

} // namespace provider_drafts::library
