/*
 * Keeps two lists of absolute paths, newest first, with a flag for a one-time import of older
 * projects, and turns them into JSON and back. Loading, adding and importing all pass through one
 * filter that removes bad entries and repeats and enforces the length limit. Adding works by
 * putting the path in front and letting that filter drop the older copy. Nothing here locks or
 * saves by itself: the caller must guard the object and call `save` after a change.
 */
#include "menus/recent_history.h"

#include <system_error>

#include "project/project.h"
#include "support/json.h"

namespace recent_history {

// The first of several equal entries wins and order is kept, which is what makes putting a path in
// front move it there. With limit 2, "/a", "b", "/a", "/c" gives "/a", "/c".
std::vector<std::string> normalized(const std::vector<std::string> &list, std::size_t limit) {
    std::vector<std::string> kept;
    for (const auto &entry : list) {
        // Checked before adding, so a limit of 0 gives an empty list.
        if (kept.size() >= limit)
            break;
        if (!entry.starts_with('/') || entry.find('\0') != std::string::npos)
            continue;
        if (std::find(kept.begin(), kept.end(), entry) != kept.end())
            continue;
        kept.push_back(entry);
    }
    return kept;
}

namespace {

// One element of the wrong type fails the whole list instead of being skipped. `key` is used only
// in the error text.
Result<std::vector<std::string>> strings(const support::Json &value, std::string_view key) {
    if (!value.is_array())
        return fail("invalid type for " + std::string(key) + ": expected a sequence");
    std::vector<std::string> out;
    for (const auto &item : value) {
        if (!item.is_string())
            return fail("invalid type for " + std::string(key) + ": expected a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace

Result<History> History::from_json(std::string_view text) {
    auto json = LX_TRY(support::parse_json(text, {.refuse_duplicate_keys = true}));
    History history;
    if (json.is_array()) {
        // The same three values in order, as an array.
        if (json.size() != 3)
            return fail("invalid length " + std::to_string(json.size()) + ", expected 3 elements");
        history.files = LX_TRY(strings(json[0], "files"));
        history.projects = LX_TRY(strings(json[1], "projects"));
        if (!json[2].is_boolean())
            return fail("invalid type for legacy_imported: expected a boolean");
        history.legacy_imported = json[2].get<bool>();
    } else if (json.is_object()) {
        // In the object form a missing key keeps its default and unknown keys are ignored, but a
        // key that is present must have the right type.
        if (json.contains("files"))
            history.files = LX_TRY(strings(json["files"], "files"));
        if (json.contains("projects"))
            history.projects = LX_TRY(strings(json["projects"], "projects"));
        if (json.contains("legacy_imported")) {
            if (!json["legacy_imported"].is_boolean())
                return fail("invalid type for legacy_imported: expected a boolean");
            history.legacy_imported = json["legacy_imported"].get<bool>();
        }
    } else {
        return fail("invalid type: expected struct RecentHistory");
    }
    // The file may hold relative paths, repeats or too many entries, so both lists are filtered
    // before use.
    history.files = normalized(history.files, FILE_LIMIT);
    history.projects = normalized(history.projects, PROJECT_LIMIT);
    return history;
}

std::string History::to_json() const {
    support::Json json = support::Json::object();
    json["files"] = files;
    json["projects"] = projects;
    json["legacy_imported"] = legacy_imported;
    return support::dump(json);
}

Result<History> History::load(const std::filesystem::path &path) {
    std::error_code error;
    (void)std::filesystem::status(path, error);
    // A missing file, or one whose status cannot be read, gives an empty history. A file that is
    // there but is too large or does not parse is an error instead.
    if (error || !std::filesystem::exists(path, error))
        return History{};
    auto bytes = LX_TRY(project::bounded_read(path, READ_LIMIT));
    return from_json(bytes);
}

Status History::save(const std::filesystem::path &path) const {
    // A bare file name has an empty parent path and is refused, since the folder is created below
    // when needed.
    if (!path.has_parent_path() || path.parent_path().empty())
        return fail("History needs a parent folder");
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error)
        return fail(error.message());
    return project::atomic_write(path, to_json(), true);
}

// With "/a", "/b" stored, adding "/b" gives "/b", "/a", "/b" and, once filtered, "/b", "/a". A
// full list loses its oldest entry; a relative path is filtered out and changes nothing.
void History::file(const std::string &path) {
    std::vector<std::string> next{path};
    next.insert(next.end(), files.begin(), files.end());
    files = normalized(next, FILE_LIMIT);
}

void History::project(const std::string &path) {
    std::vector<std::string> next{path};
    next.insert(next.end(), projects.begin(), projects.end());
    projects = normalized(next, PROJECT_LIMIT);
}

void History::migrate(const std::vector<std::string> &paths) {
    if (legacy_imported)
        return;
    auto next = projects;
    // Imported paths go behind the stored ones, so when the limit is reached the imports are cut
    // first.
    next.insert(next.end(), paths.begin(), paths.end());
    projects = normalized(next, PROJECT_LIMIT);
    // Set even when `paths` is empty, so the import counts as done and later calls change nothing.
    legacy_imported = true;
}

} // namespace recent_history
