// The Helo workspace's shared ground: the template and record formats, the name rules of record
// and source files, the record reader and listing, the links it gives the link index, the gate,
// the project check and the busy set.
#include "templates/helo.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "context/build_info.h"
#include "project/held_files.h"
#include "project/project.h"
#include "providers/registry.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace providers::helo {

namespace {

using support::Json;

constexpr std::uint64_t UPLOAD_STATE_LIMIT = 4'194'304;
// Counts accepted records, not folder entries; records refuses the whole listing rather than
// returning a shortened one.
constexpr std::size_t RECORD_LIMIT = 1000;
constexpr std::size_t UPLOAD_ENTRY_LIMIT = 2000;
// Measured after the connection folder and including the id: a 36-character UUID leaves 74
// characters for what stands before it.
constexpr std::size_t STEM_REMAINDER_LIMIT = 110;

// Nlohmann refuses to print invalid UTF-8; remote texts were parsed as JSON and are valid, so the
// replacement never changes what was read.
std::string compact(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> read_uuid(const Json &value, std::string_view member) {
    if (!value.is_string())
        return fail("invalid type for `" + std::string(member) + "`");
    return support::parse_uuid(value.get_ref<const std::string &>());
}

Result<std::string> read_text(const Json &value, std::string_view member) {
    if (!value.is_string())
        return fail("invalid type for `" + std::string(member) + "`");
    return value.get<std::string>();
}

// An absent member and an explicit null both read as none; a value of another type is still an
// error, not none.
Result<std::optional<std::string>> read_optional_text(const Json &object, std::string_view member) {
    auto it = object.find(std::string(member));
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    return std::optional(LX_TRY(read_text(*it, member)));
}

// The pointer leads into `object`, so it is good only while that object lives unchanged. A member
// that is present but null passes here and is left to the type check of the caller.
Result<const Json *> required(const Json &object, std::string_view member) {
    auto it = object.find(std::string(member));
    if (it == object.end())
        return fail("missing field `" + std::string(member) + "`");
    return &*it;
}

Json optional_json(const std::optional<std::string> &text) {
    return text ? Json(*text) : Json(nullptr);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           support::ascii_iequal(text.substr(text.size() - suffix.size()), suffix);
}

std::string stem_prefix(std::string_view connection) {
    return "helo/templates/" + std::string(connection) + "/";
}

// A stem taken from a record must stay in its connection's folder. The allowed characters after
// the prefix include neither `/` nor `.`, so the rest can't name a subfolder, climb with `..` or
// bring its own extension. Ending in the id ties the stem to one template.
bool valid_stem(std::string_view stem, std::string_view connection, std::string_view id) {
    auto prefix = stem_prefix(connection);
    if (!stem.starts_with(prefix))
        return false;
    auto rest = stem.substr(prefix.size());
    if (rest.size() > STEM_REMAINDER_LIMIT || !rest.ends_with(id))
        return false;
    return rest.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
           std::string_view::npos;
}

struct Format {
    std::string_view extension;
    std::string_view feature;
};
// Matched as suffixes without regard to case, so `.htm` doesn't catch a path ending in `.html`.
// Both spellings share one feature key.
constexpr Format FORMATS[] = {{".html", "email.formats.html"},
                              {".htm", "email.formats.html"},
                              {".mjml", "email.formats.mjml"},
                              {".txt", "workspace.plainTextFallback"}};

// Gives the last part of the feature key that require_with checks. An upload with a resource
// changes an existing template and counts as update, one without as create. Records, Read, Preview
// and Review fall to read; the last two get further checks there.
std::string_view operation_name(const Action &action) {
    return std::visit(
        [](const auto &a) -> std::string_view {
            using T = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<T, Import>)
                return "import";
            else if constexpr (std::is_same_v<T, Refresh>)
                return "refresh";
            else if constexpr (std::is_same_v<T, Upload>)
                return a.resource ? "update" : "create";
            else
                return "read";
        },
        action);
}

// Created on first use and never destroyed, so a guard dropped during exit still finds it.
support::BusyKeys &OPERATIONS() {
    static auto *operations = new support::BusyKeys;
    return *operations;
}

} // namespace

// ---- Template and record formats

std::vector<std::pair<std::string, std::string>> Template::files(std::string_view stem) const {
    // An empty MJML body counts as absent and lets the HTML body take its place. The order
    // matters: read_record compares these paths with the recorded list element by element.
    std::vector<std::pair<std::string, std::string>> out;
    if (mjml && !mjml->empty())
        out.emplace_back(std::string(stem) + ".mjml", *mjml);
    else if (html && !html->empty())
        out.emplace_back(std::string(stem) + ".html", *html);
    if (text && !text->empty())
        out.emplace_back(std::string(stem) + ".txt", *text);
    return out;
}

// Hashes the same JSON that records store, so a change to to_json changes the fingerprint of every
// template. An absent body and an empty one differ here, as null and "", although neither makes a
// file.
std::string Template::fingerprint() const {
    return support::sha256_hex(compact(to_json(*this)));
}

Json to_json(const Template &value) {
    Json out = Json::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["subject"] = value.subject;
    out["version"] = value.version;
    out["html"] = optional_json(value.html);
    out["mjml"] = optional_json(value.mjml);
    out["text"] = optional_json(value.text);
    out["channelIds"] = value.channelIds;
    return out;
}

Result<Template> template_from_json(const Json &value) {
    if (!value.is_object())
        return fail("a template is an object");
    Template out;
    out.id = LX_TRY(read_uuid(*LX_TRY(required(value, "id")), "id"));
    out.name = LX_TRY(read_text(*LX_TRY(required(value, "name")), "name"));
    out.subject = LX_TRY(read_text(*LX_TRY(required(value, "subject")), "subject"));
    const Json &version = *LX_TRY(required(value, "version"));
    // A number with a fraction is refused, even 3.0, because the JSON library keeps it as floating
    // point.
    if (!version.is_number_integer())
        return fail("invalid type for `version`");
    // The parser holds large positive integers as unsigned. 9223372036854775807 still fits the
    // signed member; 9223372036854775808 would turn negative in the conversion below, so it is
    // refused.
    if (version.is_number_unsigned() &&
        version.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail("invalid value for `version`");
    out.version = version.get<std::int64_t>();
    out.html = LX_TRY(read_optional_text(value, "html"));
    out.mjml = LX_TRY(read_optional_text(value, "mjml"));
    out.text = LX_TRY(read_optional_text(value, "text"));
    // An absent list stays empty, while an explicit null is refused as no array. One bad UUID
    // fails the whole template.
    if (auto it = value.find("channelIds"); it != value.end()) {
        if (!it->is_array())
            return fail("invalid type for `channelIds`");
        for (const auto &channel : *it)
            out.channelIds.push_back(LX_TRY(read_uuid(channel, "channelIds")));
    }
    return out;
}

Json to_json(const Record &value) {
    Json out = Json::object();
    out["connection"] = value.connection;
    out["remote"] = value.remote;
    out["paths"] = value.paths;
    out["baseline"] = to_json(value.baseline);
    if (value.source_stem)
        out["source_stem"] = *value.source_stem;
    if (value.source_path)
        out["source_path"] = *value.source_path;
    return out;
}

// Checks only the shape of the record. Whether its ids, paths and stem agree with each other and
// with the file's name is left to read_record.
Result<Record> record_from_json(const Json &value) {
    if (!value.is_object())
        return fail("a record is an object");
    Record out;
    out.connection = LX_TRY(read_uuid(*LX_TRY(required(value, "connection")), "connection"));
    out.remote = LX_TRY(read_uuid(*LX_TRY(required(value, "remote")), "remote"));
    const Json &paths = *LX_TRY(required(value, "paths"));
    if (!paths.is_array())
        return fail("invalid type for `paths`");
    for (const auto &path : paths)
        out.paths.push_back(LX_TRY(read_text(path, "paths")));
    out.baseline = LX_TRY(template_from_json(*LX_TRY(required(value, "baseline"))));
    out.source_stem = LX_TRY(read_optional_text(value, "source_stem"));
    out.source_path = LX_TRY(read_optional_text(value, "source_path"));
    return out;
}

std::string record_text(const Record &value) {
    return project::final_newline(to_json(value).dump(2, ' ', false, Json::error_handler_t::replace));
}

// ---- Gate, project check, busy set

Status require_with(const Action &action) {
    // The provider key and the operation key must both be on, whatever the action. Preview and
    // Review then need more, since their operation name is just read.
    auto operation = operation_name(action);
    auto off = [](std::string_view key) { return !build_info::enabled(key); };
    if (off("integrations.providers.helo.enabled") ||
        off("integrations.providers.helo." + std::string(operation)))
        return fail("operation_disabled");
    if (const auto *preview = std::get_if<Preview>(&action)) {
        // The operation is text from the caller, so it is held to these two names before it
        // reaches the registry.
        if (preview->operation != "screenshotQa" && preview->operation != "render")
            return fail("operation_disabled");
        if (off("integrations.providers.previews.enabled") ||
            off("integrations.providers.previews.helo.enabled"))
            return fail("operation_disabled");
        return provider_registry::require_with("helo", preview->operation);
    }
    // A review comes before an upload, so it also needs the key that the upload would need: update
    // with a resource, create without.
    if (const auto *review = std::get_if<Review>(&action))
        if (off(review->resource ? "integrations.providers.helo.update"
                                 : "integrations.providers.helo.create"))
            return fail("operation_disabled");
    return {};
}

// The root named by the caller is accepted only when the window has a project open and both paths
// name the same place. The result keeps the caller's spelling.
Result<std::string> root_for(project::Workspace &workspace, std::string_view window, std::string_view root) {
    auto entry = LX_TRY(workspace.lock(window));
    if (!entry.root() || !project::same_path(*entry.root(), fs::path(root)))
        return fail("wrong_workspace");
    return std::string(root);
}

// The key is taken in one step, so of two starts with the same key only one succeeds. The hold
// moves into the returned Operation, which must be kept alive for as long as the work runs.
Result<Operation> Operation::start(std::string key) {
    auto held = OPERATIONS().take(std::move(key));
    if (!held)
        return fail("operation_busy");
    return Operation(std::move(*held));
}

// ---- Records and files

Status require_format(std::string_view path) {
    for (const auto &format : FORMATS) {
        if (!ends_with_ci(path, format.extension))
            continue;
        if (!build_info::enabled(format.feature))
            return fail("operation_disabled");
        return {};
    }
    return fail("invalid_source");
}

// The body may be present but empty, which differs from none; read_record relies on that for
// source_path. An unknown extension gives none as well.
std::optional<std::string> source_content(const Template &value, std::string_view path) {
    if (ends_with_ci(path, ".mjml"))
        return value.mjml;
    if (ends_with_ci(path, ".txt"))
        return value.text;
    if (ends_with_ci(path, ".html") || ends_with_ci(path, ".htm"))
        return value.html;
    return std::nullopt;
}

// The caller passes normalised UUIDs, because they form the file name and are compared as text
// with the ids that record_from_json has normalised.
Result<Record> read_record(const fs::path &root, std::string_view connection, std::string_view id) {
    auto relative = ".lanternix/helo/" + std::string(connection) + "/" + std::string(id) + ".json";
    auto document = LX_TRY(project::read(root, relative));
    auto json = support::parse_json(document.content, {.refuse_duplicate_keys = true});
    if (!json)
        return fail("invalid_source");
    auto record = record_from_json(*json);
    // The connection and id inside the file must match the path it was found under, and the
    // baseline must be the same template; a record copied to another name is refused.
    if (!record || record->connection != connection || record->remote != id || record->baseline.id != id)
        return fail("invalid_source");
    // A record with a source_path is tied to one project file of free name. Its path must resolve
    // within the project and be the only entry in `paths`, and the baseline must have a body of
    // that format. The stem rules below don't apply to it.
    if (record->source_path) {
        LX_TRY(project::resolve(root, *record->source_path));
        if (record->paths != std::vector{*record->source_path} ||
            !source_content(record->baseline, *record->source_path))
            return fail("invalid_source");
        return std::move(*record);
    }
    // Without a recorded stem the files are named by the id alone:
    // helo/templates/<connection>/<id>.
    auto stem = record->source_stem.value_or(stem_prefix(connection) + std::string(id));
    if (!valid_stem(stem, connection, id))
        return fail("invalid_source");
    // The paths are worked out again from the baseline instead of being believed. With MJML and
    // text bodies the list must be exactly <stem>.mjml, <stem>.txt, in that order; an extra,
    // missing or swapped path refuses the record.
    std::vector<std::string> paths;
    for (auto &[path, content] : record->baseline.files(stem))
        paths.push_back(path);
    if (paths != record->paths)
        return fail("invalid_source");
    return std::move(*record);
}

Result<std::vector<Record>> records(const fs::path &root, std::string_view connection) {
    auto relative = ".lanternix/helo/" + std::string(connection);
    LX_TRY(project::resolve(root, relative));
    std::vector<Record> out;
    // Listed through the folder opened beneath the project, so a folder swapped for a link after
    // the check lists nothing from elsewhere.
    auto folder = project::HeldFolder::open(root, relative);
    // A connection with no imports has no folder yet, which is an empty library and not an error.
    if (!folder && folder.error() == "File does not exist")
        return out;
    if (!folder)
        return fail(project::held_refusal(folder.error()) ? folder.error()
                                                          : std::string("storage_unavailable"));
    // One more than the limit is asked for, so that the loop can meet an entry after the
    // thousandth record and refuse.
    auto entries = folder->items(RECORD_LIMIT + 1);
    if (!entries)
        return fail("storage_unavailable");
    for (const auto &[name, type] : *entries) {
        if (out.size() == RECORD_LIMIT)
            return fail("library_full");
        // Files whose name before `.json` is no UUID are passed over. One that is named like a
        // record but can't be read or fails its checks ends the whole listing with its error.
        if (support::is_utf8(name) && name.size() > 5 && name.ends_with(".json"))
            if (auto id = support::parse_uuid(std::string_view(name).substr(0, name.size() - 5)))
                out.push_back(LX_TRY(read_record(root, connection, *id)));
    }
    // Names compare by bytes, so "Zeta" comes before "alpha"; equal names keep the order of the
    // folder listing.
    std::stable_sort(out.begin(), out.end(),
                     [](const Record &a, const Record &b) { return a.baseline.name < b.baseline.name; });
    return out;
}

Result<std::vector<Json>> sync_links(const fs::path &root, std::string_view connection) {
    // The normalised id finds the record folder, while the links carry the connection as the
    // caller wrote it.
    auto id = LX_TRY(support::parse_uuid(connection));
    std::vector<Json> links;
    for (const auto &record : LX_TRY(records(root, id))) {
        // Taken once per record, since each of its paths gets the same value.
        auto fingerprint = record.baseline.fingerprint();
        for (const auto &path : record.paths)
            links.push_back({{"adapter", "helo"},
                             {"connection", std::string(connection)},
                             {"fingerprint", fingerprint},
                             {"name", record.baseline.name},
                             {"path", path},
                             {"provider", "helo"},
                             {"remote", record.remote},
                             {"subject", record.baseline.subject}});
    }
    constexpr std::string_view UPLOADS = ".lanternix/helo/uploads";
    LX_TRY(project::resolve(root, UPLOADS));
    // Listed and read through the folder opened beneath the project: a state file from a folder
    // swapped in for it is never taken for one of this project's.
    auto uploads = project::HeldFolder::open(root, UPLOADS);
    // Upload states only add to the links: when the folder can't be opened or listed, the record
    // links are still returned. A failed resolve above, by contrast, fails the call.
    if (!uploads)
        return links;
    auto entries = uploads->items(UPLOAD_ENTRY_LIMIT);
    if (!entries)
        return links;
    for (const auto &[name, type] : *entries) {
        auto text = uploads->read(name, UPLOAD_STATE_LIMIT);
        // A file that can't be read is turned into the same kind of error as one that doesn't
        // parse, so the test below skips both.
        auto state = text ? support::parse_json(*text) : Result<Json>(fail(""));
        // The object check must come first, because value() throws on other JSON types. A missing
        // member becomes null, which equals neither text, so incomplete states are skipped too.
        // The connection is compared as text with the caller's spelling.
        if (state && state->is_object() &&
            state->value("connection", Json()) == Json(std::string(connection)) &&
            state->value("state", Json()) == Json("pending") && state->value("source", Json()).is_string()) {
            const Json &source = (*state)["source"];
            // `links` already holds the record links and the pending ones added so far. A source
            // that has a record gets no pending link, and two pending states for one source give a
            // single link.
            bool taken = std::any_of(links.begin(), links.end(),
                                     [&](const Json &link) { return link.value("path", Json()) == source; });
            // A pending link has no fingerprint, name or subject; `remote` is null when the state
            // names none.
            if (!taken)
                links.push_back({{"adapter", "helo"},
                                 {"connection", std::string(connection)},
                                 {"path", source},
                                 {"pending", true},
                                 {"provider", "helo"},
                                 {"remote", state->value("remote", Json())}});
        }
    }
    return links;
}

} // namespace providers::helo
