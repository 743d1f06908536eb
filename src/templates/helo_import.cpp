// Import and refresh of Helo templates: the source files, their backups and the record written
// by one history step, and the plain commit step uploads use.
#include <system_error>

#include "context/build_info.h"
#include "git/fetch_history.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/random.h"
#include "support/unicode.h"
#include "support/utf8.h"
#include "templates/helo.h"

namespace providers::helo {

namespace {

using support::Json;

// The limit counts characters read from the name, not bytes written, so skipped punctuation uses
// it up too.
constexpr std::size_t NAME_PART_CHARACTERS = 64;

// Something stands at the project path, looked at beneath the opened project folder: a folder
// swapped for a link after the path was checked cannot make an outside file count as the project's.
Result<bool> present(const fs::path &root, std::string_view path) {
    // The resolved path is dropped because the call is made for its failure: a path that does not
    // resolve is an error here, not an absent file.
    LX_TRY(project::resolve(root, path));
    return LX_TRY(project::item_type(root, path)) != project::ItemType::missing;
}

std::string last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return support::lossy_utf8(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

} // namespace

// Lowers ASCII letters, keeps digits and turns each run of other characters into one underscore,
// with none at either end. "Welcome, Ana!" becomes "welcome_ana": the comma adds an underscore,
// the space finds one already there, and the one from "!" is popped at the end. A name with no
// ASCII letter or digit gives "template".
std::string name_part(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t seen = 0; pos < name.size() && seen < NAME_PART_CHARACTERS; ++seen) {
        char32_t c = support::next_char(name, pos);
        if (c >= 'A' && c <= 'Z')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out.push_back(static_cast<char>(c));
        else if (!out.empty() && out.back() != '_')
            out.push_back('_');
    }
    while (!out.empty() && out.back() == '_')
        out.pop_back();
    return out.empty() ? std::string("template") : out;
}

// Pins the edit to the revision now on disk, or to no revision when nothing stands at the path.
Result<git::Edit> edit(const fs::path &root, std::string_view path, std::string content) {
    git::Edit out{std::string(path), std::move(content), std::nullopt};
    if (LX_TRY(present(root, path)))
        out.expected = LX_TRY(project::read(root, path)).revision;
    return out;
}

Result<std::string> commit(const fs::path &root, std::string_view message,
                           const std::vector<git::Edit> &edits) {
    if (!build_info::enabled("git.commits"))
        return fail("operation_disabled");
    // Checked before anything follows the entry: a linked ".git" would let the journal, the index
    // and the objects land outside the project.
    std::error_code ec;
    // symlink_status looks at the entry itself, where status would report the link's target. With
    // the error code it does not throw, and a missing ".git" goes on to the repository step.
    if (fs::symlink_status(root / ".git", ec).type() == fs::file_type::symlink)
        return fail("invalid_source");
    auto repo = LX_TRY(fetch_history::Mode(fetch_history::Mode::InitializeAndCommit).repository(root));
    if (!repo)
        return fail("git_required");
    LX_TRY(git::repair_import(**repo, root));
    auto [name, email] = fetch_history::identity(**repo);
    return git::commit_selected(**repo, root, message, name, email, edits, true);
}

Result<Json> import_with_history(const fs::path &root, std::string_view connection, const Template &remote,
                                 std::string_view reviewed, const std::optional<RefreshChoice> &refresh,
                                 const fetch_history::Mode &mode) {
    // The fingerprint ties this call to the content that was reviewed, so a template changed on
    // Helo since then stops here, before the project is touched.
    if (remote.fingerprint() != reviewed)
        return fail("remote_changed");
    auto record_path = ".lanternix/helo/" + std::string(connection) + "/" + remote.id + ".json";
    std::optional<Record> old;
    std::optional<std::string> old_revision;
    // A record an interrupted commit wrote is finished or rolled back before it is read.
    LX_TRY_VOID(mode.settle(root));
    // The record decides which call is valid: an import needs it absent and a refresh needs it
    // present. Past this block, a set refresh means old is set too, which the later uses of old
    // rely on.
    if (LX_TRY(present(root, record_path))) {
        old_revision = LX_TRY(project::read(root, record_path)).revision;
        old = LX_TRY(read_record(root, connection, remote.id));
        if (!refresh)
            return fail("already_imported");
    } else if (refresh) {
        return fail("invalid_source");
    }
    std::string stem = "helo/templates/" + std::string(connection) + "/";
    // A recorded stem wins, so renaming the template on Helo does not move its local files. A
    // first import of "Welcome, Ana!" ends in "welcome_ana_" plus the id.
    if (old)
        stem = old->source_stem.value_or(stem + remote.id);
    else
        stem += name_part(remote.name) + "_" + remote.id;

    std::vector<std::pair<std::string, std::string>> files;
    // A record with a source path, such as finish_upload writes for a new template, follows that
    // one file instead of the full set of formats.
    if (old && old->source_path) {
        auto content = source_content(remote, *old->source_path);
        if (!content)
            return fail("format_changed");
        files.emplace_back(*old->source_path, std::move(*content));
    } else {
        files = remote.files(stem);
    }
    if (files.empty())
        return fail("invalid_source");
    for (const auto &file : files)
        LX_TRY_VOID(require_format(file.first));

    std::vector<git::Edit> edits;
    std::vector<std::string> paths;
    for (const auto &file : files)
        paths.push_back(file.first);
    if (!refresh) {
        for (const auto &[path, content] : files) {
            if (LX_TRY(present(root, path)))
                return fail("local_conflict");
            edits.push_back({path, content, std::nullopt});
        }
    } else {
        // Vector equality also compares order, so index i below means the same file in files, in
        // the old paths and in the given revisions.
        if (paths != old->paths)
            return fail("format_changed");
        if (refresh->revisions.size() != old->paths.size())
            return fail("review_again");
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto local = LX_TRY(project::read(root, files[i].first));
            if (local.revision != refresh->revisions[i])
                return fail("review_again");
            // Keeping the local text still writes the new remote template into the record, so the
            // baseline moves forward while the file stays as it is.
            edits.push_back(
                {files[i].first, refresh->keep_local ? local.content : files[i].second, local.revision});
            auto backup =
                ".lanternix/helo/backups/" + support::uuid_v4() + "-" + last_component(files[i].first);
            // The backup holds the local text as it was read, and it is made for both choices.
            edits.push_back(LX_TRY(edit(root, backup, local.content)));
        }
    }

    Record record{std::string(connection),
                  remote.id,
                  std::move(paths),
                  remote,
                  old ? old->source_stem : std::optional(stem),
                  old ? old->source_path : std::nullopt};
    // The record joins the same list as the sources and backups, so one apply call carries them
    // together.
    edits.push_back({record_path, record_text(record), old_revision});
    auto id = LX_TRY(mode.apply(root, refresh ? "Refresh Helo template" : "Import Helo template", edits));
    Json out = Json::object();
    out["record"] = to_json(record);
    // The commit is null when apply gives back no id.
    out["commit"] = id ? Json(*id) : Json(nullptr);
    return out;
}

} // namespace providers::helo
