/*
 * Reads and stores small JSON files of entered preview values, one file per project root, in a
 * folder that depends on the connected account. A request passes the feature gates, the project
 * check and the account check, then waits for a process-wide lock; account and project are checked
 * again under it, because both can change during the wait. The file work loads the whole object,
 * and a store sets one entry, checks the limits and writes the file anew. The workspace lock stays
 * held until that work ends.
 */
#include "editor/preview_data.h"

#include <array>

#include "context/build_info.h"
#include "context/configuration.h"
#include "platform/app_paths.h"
#include "project/project.h"
#include "support/digest.h"
#include "support/guarded.h"

namespace preview_data {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t SEGMENTS_LIMIT = 12;
constexpr std::size_t SEGMENT_LIMIT = 256;
constexpr std::uint64_t INDEX_LIMIT = 200;
constexpr std::size_t STRING_LIMIT = 32'000;
constexpr std::size_t ENTRIES_LIMIT = 1000;
constexpr std::uint64_t FILE_LIMIT = 1'000'000;
constexpr std::string_view INVALID = "preview_values_invalid";
constexpr std::string_view UNAVAILABLE = "preview_values_unavailable";
constexpr std::string_view PROFILE_CHANGED = "lanternix_profile_changed";

// Every values file of the process is read and written under this lock. Lock order: taken with
// no lock held, then the workspace lock inside it.
support::Guarded<bool> STORAGE;

// The interface builds objects from these paths: names that reach an object's prototype are
// refused, and an index stays small enough that no huge array is ever made.
bool valid_segment(const std::string &segment) {
    static constexpr std::array<std::string_view, 3> REFUSED = {"constructor", "__proto__", "prototype"};
    if (segment.empty() || segment.size() > SEGMENT_LIMIT)
        return false;
    for (auto name : REFUSED)
        if (segment == name)
            return false;
    // Only digits means an array index: "200" passes, "201" is refused at its third digit. Leaving
    // at the first excess also keeps a long run of digits from overflowing the number.
    if (segment.find_first_not_of("0123456789") == std::string::npos) {
        std::uint64_t number = 0;
        for (char c : segment) {
            number = number * 10 + std::uint64_t(c - '0');
            if (number > INDEX_LIMIT)
                return false;
        }
    }
    return true;
}

bool valid_value(const support::Json &value) {
    if (value.is_boolean() || value.is_number())
        return true;
    return value.is_string() && value.get_ref<const std::string &>().size() <= STRING_LIMIT;
}

Result<support::Json> read_file(const fs::path &file) {
    auto text = project::bounded_read(file, FILE_LIMIT);
    if (!text) {
        if (text.error() == "File does not exist") {
            std::error_code ec;
            // The link itself is examined, not its target: a dangling link is not an absent file
            // and answers unavailable, while a path with nothing there reads as an empty object.
            if (!fs::exists(fs::symlink_status(file, ec)))
                return support::Json::object();
        }
        return fail(std::string(UNAVAILABLE));
    }
    auto parsed = support::parse_json(*text);
    if (!parsed || !parsed->is_object())
        return fail(std::string(INVALID));
    return support::sort_keys(*parsed);
}

// The workspace lock is released on return, so the caller can wait for the storage lock without
// holding it, as the lock order demands.
Status ensure_same_project(project::Workspace &workspace, std::string_view window, const std::string &root) {
    auto project = LX_TRY(workspace.lock(window));
    LX_TRY(project::selected_for(*project, fs::path(root)));
    return {};
}

} // namespace

Result<std::optional<connection_profiles::Scope>> current(std::string_view window) {
    auto scope = connection_profiles::Scope::current(window);
    if (!scope) {
        if (scope.error() == "lanternix_profile_required")
            return std::optional<connection_profiles::Scope>();
        return fail(scope.error());
    }
    return std::optional(*scope);
}

Result<support::Json> values(const fs::path &folder, std::string_view root,
                             const std::optional<std::vector<std::string>> &field,
                             const std::optional<support::Json> &value) {
    bool store = field.has_value();
    if (field.has_value() != value.has_value())
        return fail(std::string(INVALID));
    std::string key;
    if (store) {
        if (field->empty() || field->size() > SEGMENTS_LIMIT)
            return fail(std::string(INVALID));
        for (const auto &segment : *field)
            if (!valid_segment(segment))
                return fail(std::string(INVALID));
        if (!valid_value(*value))
            return fail(std::string(INVALID));
        // The path becomes one flat key, the text of a JSON array, so the single segment "a.b" and
        // the two segments "a" and "b" stay different entries.
        key = support::dump(support::Json(*field));
    }
    fs::path file = folder / "project-preview-values" / (support::sha256_hex(root) + ".json");
    auto object = LX_TRY(read_file(file));
    if (!store)
        return object;
    object[key] = *value;
    object = support::sort_keys(object);
    std::string text = support::dump(object);
    // Checked on the finished object before the write, so a refused store leaves the old file as
    // it was. Replacing an existing key does not raise the count.
    if (object.size() > ENTRIES_LIMIT || text.size() > FILE_LIMIT)
        return fail("preview_values_limit");
    LX_TRY_VOID(project::atomic_write(file, text, true));
    return object;
}

Result<support::Json> preview_values(project::Workspace &workspace, std::string_view window,
                                     const std::string &root,
                                     const std::optional<std::vector<std::string>> &field,
                                     const std::optional<support::Json> &value,
                                     const std::optional<std::string> &sent_context) {
    for (auto key : {"email.personalization.enabled", "email.personalization.form",
                     "email.personalization.previewControls", "email.personalization.rememberValues",
                     "email.personalization.projectDefaults"})
        if (!build_info::enabled(key))
            return fail("operation_disabled");
    LX_TRY_VOID(ensure_same_project(workspace, window, root));
    auto start = LX_TRY(current(window));
    // The sender must name the account it believes is connected: a context without an account, an
    // account without a context, and two that differ are all refused.
    if ((!start && sent_context) || (start && sent_context != start->context))
        return fail(std::string(PROFILE_CHANGED));
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail("storage_unavailable");
    fs::path folder = start ? start->directory(*data) : *data / "local-preview";

    auto storage = STORAGE.lock();
    if (!storage)
        return fail(std::string(UNAVAILABLE));
    auto now = LX_TRY(current(window));
    // The folder was chosen from the earlier scope, so an account switched during the wait must
    // end the request, or values would land in the previous account's folder.
    if (now != start)
        return fail(std::string(PROFILE_CHANGED));
    auto project = LX_TRY(workspace.lock(window));
    LX_TRY(project::selected_for(*project, fs::path(root)));
    return values(folder, root, field, value);
}

} // namespace preview_data
