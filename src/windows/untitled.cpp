/*
 * Stores, reads back and deletes the untitled session of an editor window, and lists the image
 * drafts a stored session refers to. The commands reach their file through `recovery_file`, which
 * checks the feature and the label, while `image_draft_ids` builds the same path without those
 * checks. Writing validates the draft ids and the size, whereas parsing checks only the structure.
 * Pruning of image drafts follows the change to the file, since the file is one of the places that
 * keep a draft in use.
 */
#include "windows/untitled.h"

#include <system_error>

#include "context/build_info.h"
#include "context/configuration.h"
#include "images/import.h"
#include "platform/app_paths.h"
#include "project/project.h"
#include "windows/draft_holders_impl.h"
#include "windows/labels.h"

namespace untitled {

namespace {

constexpr std::string_view DISABLED = "Untitled recovery is disabled in this window";

fs::path file_in(const fs::path &folder, std::string_view label) {
    return folder / ("untitled-" + std::string(label) + ".json");
}

Result<std::map<std::string, std::string>> read_drafts(const support::Json &value) {
    if (!value.is_object())
        return fail("invalid type for `drafts`, expected a map");
    std::map<std::string, std::string> drafts;
    for (const auto &[id, text] : value.items()) {
        // One draft of the wrong type fails the whole map, so a session is not restored in part.
        if (!text.is_string())
            return fail("invalid type for draft `" + id + "`, expected a string");
        drafts.emplace(id, text.get<std::string>());
    }
    return drafts;
}

} // namespace

void to_json(support::Json &json, const UntitledSession &session) {
    // Starting from an explicit object makes a session without drafts come out as `{}`, which
    // `read_drafts` accepts, rather than as null.
    support::Json drafts = support::Json::object();
    for (const auto &[id, text] : session.drafts) // std::map: ascending byte order
        drafts[id] = text;
    json = support::Json{{"drafts", std::move(drafts)}, {"layout", session.layout}};
}

Result<UntitledSession> parse_session(std::string_view text) {
    auto value = LX_TRY(support::parse_json(text, {.refuse_duplicate_keys = true}));
    UntitledSession session;
    if (value.is_array()) {
        if (value.size() != 2)
            return fail("invalid length " + std::to_string(value.size()) + ", expected 2 elements");
        session.drafts = LX_TRY(read_drafts(value[0]));
        session.layout = value[1];
        return session;
    }
    if (!value.is_object())
        return fail("invalid type, expected an untitled session");
    auto drafts = value.find("drafts");
    if (drafts == value.end())
        return fail("missing field `drafts`");
    session.drafts = LX_TRY(read_drafts(*drafts));
    if (auto layout = value.find("layout"); layout != value.end())
        session.layout = *layout;
    return session;
}

bool valid_draft_id(std::string_view id) {
    if (!id.starts_with(DRAFT_PREFIX) || id.size() == DRAFT_PREFIX.size())
        return false;
    for (char c : id.substr(DRAFT_PREFIX.size()))
        if (c < '0' || c > '9')
            return false;
    return true;
}

Result<fs::path> directory(shell::App &) {
    auto data = LX_TRY(platform::app_data_dir(context::IDENTIFIER));
    return data / "recovery";
}

Result<fs::path> recovery_file(shell::App &app, std::string_view label) {
    if (!build_info::enabled("workspace.session.untitledRecovery") || !window_labels::is_editor_window(label))
        return fail(std::string(DISABLED));
    return file_in(LX_TRY(directory(app)), label);
}

bool has_recovery(shell::App &app, std::string_view label) {
    auto file = recovery_file(app, label);
    std::error_code error;
    // `symlink_status` does not follow links, so a symbolic link in the file's place does not
    // count. A failed lookup gives a type other than regular and thus answers false, as does a
    // refused label.
    return file && fs::is_regular_file(fs::symlink_status(*file, error));
}

Status forget(shell::App &app, std::string_view label) {
    if (!build_info::enabled("workspace.session.untitledRecovery"))
        return {};
    auto file = LX_TRY(recovery_file(app, label));
    std::error_code error;
    // `fs::remove` answers false without an error when there was nothing to delete, so both values
    // are needed to tell a missing file from a failure.
    if (!fs::remove(file, error) && error && error != std::errc::no_such_file_or_directory)
        return fail(error.message());
    return {};
}

Result<std::set<std::string>> image_draft_ids(shell::App &app, std::string_view label) {
    // Formed without the feature and label checks: the image import asks about any window.
    auto file = file_in(LX_TRY(directory(app)), label);
    std::set<std::string> ids;
    auto bytes = project::bounded_read(file, LIMIT);
    if (!bytes) {
        // Only a file that is really absent means "no drafts"; any other read failure goes back to
        // the caller as an error.
        if (windows_impl::absent(file))
            return ids;
        return fail(bytes.error());
    }
    auto session = LX_TRY(parse_session(*bytes));
    for (const auto &[id, text] : session.drafts) {
        std::string_view draft = text;
        if (!draft.starts_with(IMAGE_DRAFT_PREFIX))
            continue;
        // The whole rest of the draft text must be a UUID. Other text behind the prefix is skipped
        // without an error, and the different spellings of one UUID become a single entry.
        if (auto uuid = window_labels::canonical_uuid(draft.substr(IMAGE_DRAFT_PREFIX.size())))
            ids.insert(*uuid);
    }
    return ids;
}

Status retain_untitled_session(shell::App &app, std::string_view window,
                               const std::optional<UntitledSession> &session) {
    auto file = LX_TRY(recovery_file(app, window));
    // A layout without drafts is not worth keeping: there is nothing in it to recover.
    if (!session || session->drafts.empty()) {
        LX_TRY_VOID(forget(app, window));
        image_import::prune_window(app, window, false);
        return {};
    }
    // Ids and size are checked before anything is written, so a refused session leaves the
    // previous file as it was.
    for (const auto &[id, text] : session->drafts)
        if (!valid_draft_id(id))
            return fail("Invalid untitled tab name");
    std::string text = support::dump(support::Json(*session));
    // A text of exactly `LIMIT` bytes is still written; recovery reads with the same cap.
    if (text.size() > LIMIT)
        return fail("Untitled recovery exceeds the size limit");
    LX_TRY_VOID(project::atomic_write(file, text, true));
    // Drafts that neither this file nor any other holder refers to any more go now.
    image_import::prune_window(app, window, false);
    return {};
}

Result<std::optional<UntitledSession>> recover_untitled_session(shell::App &app, std::string_view window) {
    auto file = LX_TRY(recovery_file(app, window));
    std::error_code error;
    // A missing file is not an error for `fs::exists`, so `error` stands for a lookup that failed,
    // and that must not pass for an empty recovery.
    bool exists = fs::exists(file, error);
    if (error)
        return fail(error.message());
    if (!exists)
        return std::nullopt;
    auto bytes = LX_TRY(project::bounded_read(file, LIMIT));
    return LX_TRY(parse_session(bytes));
}

} // namespace untitled
