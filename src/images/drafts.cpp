// Image drafts on disk: one JSON file per image in a folder per window, and the pruning of the
// ones that nothing refers to any more.
#include <system_error>

#include "context/configuration.h"
#include "images/import.h"
#include "platform/app_paths.h"
#include "project/project.h"
#include "support/random.h"
#include "support/utf8.h"
#include "windows/tab_windows.h"
#include "windows/untitled.h"
#include "windows/labels.h"

namespace image_import {

namespace {

constexpr std::string_view READ = "image_import_read";

// Window labels become folder names only when they cannot name anything but one folder.
bool valid_folder_name(std::string_view label) {
    if (label.empty())
        return false;
    for (char c : label)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

ImageImports *state_of(shell::App &app) {
    return app.try_state<ImageImports>();
}

} // namespace

Result<fs::path> directory(shell::App & /*app*/) {
    auto data = platform::app_data_dir(context::IDENTIFIER);
    if (!data)
        return fail(std::string(READ));
    return *data / "image-drafts";
}

Result<fs::path> cache_file(const fs::path &folder, std::string_view label, std::string_view id) {
    if (!valid_folder_name(label))
        return fail(std::string(READ));
    // The file name is always the re-formatted parsed UUID, never the caller's text.
    auto uuid = window_labels::canonical_uuid(id);
    if (!uuid)
        return fail(std::string(READ));
    return folder / std::string(label) / (*uuid + ".json");
}

Result<ImageDraft> read_cache(const fs::path &folder, std::string_view label, std::string_view id) {
    auto file = LX_TRY(cache_file(folder, label, id));
    auto bytes = project::bounded_read(file, DRAFT_LIMIT);
    if (!bytes)
        return fail(std::string(READ));
    auto draft = parse_draft(*bytes);
    // The stored id must be the requested text itself: another spelling of the UUID finds the file
    // but is still refused.
    if (!draft || draft->id != id)
        return fail(std::string(READ));
    LX_TRY(decode(draft->data));
    return std::move(*draft);
}

Result<ImageDraft> store(const fs::path &folder, std::string_view label, std::string_view name,
                         std::string_view data, KnownDrafts &drafts) {
    ImageDraft draft{support::uuid_v4(), std::string(name), std::string(data)};
    auto file = LX_TRY(cache_file(folder, label, draft.id));
    {
        auto known = drafts.lock();
        if (!known)
            return fail(std::string(READ));
        (**known)[std::string(label)].insert(draft.id);
    }
    if (auto written = project::atomic_write(file, support::dump(support::Json(draft)), true); !written) {
        if (auto known = drafts.lock()) {
            auto entry = (*known)->find(label);
            if (entry != (*known)->end())
                entry->second.erase(draft.id);
        }
        return fail(written.error());
    }
    return draft;
}

Status forget(shell::App &app, std::string_view label, std::string_view id) {
    auto file = LX_TRY(cache_file(LX_TRY(directory(app)), label, id));
    if (auto *state = state_of(app))
        if (auto known = state->drafts.lock()) {
            auto entry = (*known)->find(label);
            if (entry != (*known)->end())
                entry->second.erase(file.stem().string());
        }
    std::error_code error;
    if (!fs::remove(file, error) && error && error != std::errc::no_such_file_or_directory)
        return fail(std::string(READ));
    return {};
}

Result<std::string> clone_draft(shell::App &app, std::string_view source, std::string_view target,
                                std::string_view reference) {
    LX_TRY_VOID(require("enabled"));
    if (reference.size() < DRAFT_PREFIX.size() || !reference.starts_with(DRAFT_PREFIX))
        return fail(std::string(READ));
    auto *state = state_of(app);
    if (!state)
        return fail(std::string(READ));
    auto folder = LX_TRY(directory(app));
    auto draft = LX_TRY(read_cache(folder, source, reference.substr(DRAFT_PREFIX.size())));
    auto copy = LX_TRY(store(folder, target, draft.name, draft.data, state->drafts));
    return std::string(DRAFT_PREFIX) + copy.id;
}

void prune_window(shell::App &app, std::string_view label, bool forget_window) {
    if (!require("enabled"))
        return;
    auto *state = state_of(app);
    if (!state)
        return;
    if (forget_window)
        if (auto queues = state->queues.lock())
            (*queues)->erase(std::string(label));

    // The holders are read before any lock of ours is taken. A holder that exists but cannot be
    // read may name any draft of the window: then nothing of that window is deleted.
    std::set<std::string> keep;
    bool holders_known = true;
    for (auto held : {untitled::image_draft_ids(app, label), tab_windows::image_draft_ids(app, label)}) {
        if (held)
            keep.insert(held->begin(), held->end());
        else
            holders_known = false;
    }

    auto known = state->drafts.lock();
    if (!known)
        return;
    auto entry = (*known)->find(label);
    if (entry != (*known)->end()) {
        if (forget_window)
            (*known)->erase(entry);
        else
            keep.insert(entry->second.begin(), entry->second.end());
    }
    if (!holders_known || !valid_folder_name(label))
        return;
    auto folder = directory(app);
    if (!folder)
        return;
    const fs::path window = *folder / std::string(label);
    std::error_code error;
    fs::directory_iterator it(window, error);
    if (error)
        return;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        // Only files named by a UUID are ours: foreign files and the temporaries of an interrupted
        // write stay.
        const std::string stem = it->path().stem().string();
        if (!support::is_utf8(stem) || !window_labels::parse_uuid(stem) || keep.contains(stem))
            continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
    std::error_code ignored;
    fs::remove(window, ignored); // only when empty
}

void cleanup(shell::App &app) {
    if (!require("enabled"))
        return;
    auto *state = state_of(app);
    if (!state)
        return;
    std::set<std::string> labels;
    if (auto known = state->drafts.lock())
        for (const auto &[label, ids] : **known)
            labels.insert(label);
    if (auto queues = state->queues.lock())
        for (const auto &[label, list] : **queues)
            labels.insert(label);
    for (const auto &label : labels)
        prune_window(app, label, true);
}

Result<ImageDraft> read_image_draft(shell::App &app, std::string_view label, std::string_view id) {
    LX_TRY_VOID(context(app, label));
    auto draft = LX_TRY(read_cache(LX_TRY(directory(app)), label, id));
    auto *state = state_of(app);
    if (!state)
        return fail(std::string(READ));
    auto known = state->drafts.lock();
    if (!known)
        return fail(std::string(READ));
    (**known)[std::string(label)].insert(std::string(id));
    return draft;
}

Status forget_image_draft(shell::App &app, std::string_view label, std::string_view id) {
    LX_TRY_VOID(context(app, label));
    return forget(app, label, id);
}

} // namespace image_import
