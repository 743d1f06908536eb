// Moving the screenshot cache, and the four commands of its settings.
//
// A move assembles the new root in a move folder beside its destination (what the destination
// already holds first, then the current cache), swaps it in by renames, records it, and only then
// removes the old root. Until the record is written every failure leaves both sides as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "screenshots/cache.h"
#include "screenshots/cache_codes.h"
#include "context/build_info.h"
#include "platform/shell.h"
#include "project/project.h"
#include "support/random.h"
#include "support/utf8.h"

namespace screenshot_cache {

using support::Json;

namespace {
namespace lx_screenshots_cache_relocate {

constexpr std::string_view DISABLED = "screenshot_cache_disabled";

constexpr std::string_view OLD_LOCATION = "screenshot_cache_old_location";
std::atomic<bool> fail_record_write{false};
std::atomic<bool> fail_old_removal{false};

Status write_location(const fs::path &data, const std::optional<fs::path> &target) {
    if (fail_record_write.exchange(false))
        return failure(STORAGE);
    Json record = Json::object();
    if (target) {
        // The record must name the folder exactly; a name that is not UTF-8 cannot be written
        // into JSON without changing it.
        if (!support::is_utf8(target->native()))
            return failure(STORAGE);
        record["directory"] = target->native();
    } else {
        record["directory"] = nullptr;
    }
    if (!project::atomic_write(data / LOCATION_FILE, support::dump(record), true))
        return failure(STORAGE);
    return {};
}

// An exclusive, never reused move folder in `parent`.
Result<fs::path> make_move_folder(const fs::path &parent) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        fs::path folder = parent / (std::string(MOVE_PREFIX) + support::random_text(6));
        if (::mkdir(folder.c_str(), 0700) == 0)
            return folder;
        if (errno != EEXIST)
            break;
    }
    return failure(STORAGE);
}

// The path with its existing ancestors resolved, so that two names of one folder compare equal.
Result<fs::path> canonical_form(const fs::path &path) {
    std::error_code ec;
    auto resolved = fs::weakly_canonical(path, ec);
    if (ec)
        return failure(STORAGE);
    return resolved;
}

bool exists_entry(const fs::path &path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

Status gate(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return failure(DISABLED);
    return {};
}

constexpr std::string_view ENABLED = "integrations.cloud.screenshotCache.enabled";
constexpr std::string_view LOCATION = "integrations.cloud.screenshotCache.location";
constexpr std::string_view CLEAR = "integrations.cloud.screenshotCache.clear";

} // namespace lx_screenshots_cache_relocate
} // namespace

Status copy_tree(const fs::path &source, const fs::path &target) {
    std::error_code ec;
    fs::directory_iterator listing(source, ec);
    if (ec)
        return failure(STORAGE);
    for (auto end = fs::directory_iterator(); listing != end; listing.increment(ec)) {
        if (ec)
            return failure(STORAGE);
        const auto &entry = *listing;
        auto status = entry.symlink_status(ec);
        if (ec)
            return failure(STORAGE);
        fs::path to = target / entry.path().filename();
        if (status.type() == fs::file_type::directory) {
            LX_TRY_VOID(directory(to));
            LX_TRY_VOID(copy_tree(entry.path(), to));
        } else if (status.type() == fs::file_type::regular) {
            auto bytes = LX_TRY(read_entry(entry.path(), IMAGE_LIMIT));
            if (!LX_TRY(regular(to))) {
                LX_TRY_VOID(project::atomic_write(to, bytes, false));
            } else {
                auto there = LX_TRY(read_entry(to, IMAGE_LIMIT));
                if (there != bytes)
                    return fail("screenshot_cache_move_conflict");
            }
        } else {
            return failure(UNSAFE);
        }
    }
    if (ec)
        return failure(STORAGE);
    return {};
}

Result<CacheInfo> Store::relocate(const std::optional<fs::path> &target) const {
    using lx_screenshots_cache_relocate::DISABLED, lx_screenshots_cache_relocate::OLD_LOCATION,
        lx_screenshots_cache_relocate::canonical_form, lx_screenshots_cache_relocate::exists_entry,
        lx_screenshots_cache_relocate::fail_old_removal, lx_screenshots_cache_relocate::make_move_folder,
        lx_screenshots_cache_relocate::write_location;
    if (!environment_.location)
        return failure(DISABLED);
    auto lock = state_->epoch.lock();
    if (!lock)
        return failure(STORAGE);
    state_->forget();
    const fs::path next = LX_TRY(environment_.root_for(target));
    const fs::path current = LX_TRY(environment_.root());
    if (project::same_path(next, current))
        return info_locked();
    // Compared through their canonical forms: with the data folder reached through a link, a
    // root inside the other would otherwise pass, and the copy would nest into itself.
    auto next_real = LX_TRY(canonical_form(next));
    auto current_real = LX_TRY(canonical_form(current));
    if (project::path_within(next_real, current_real) || project::path_within(current_real, next_real))
        return failure(UNSAFE);

    fs::path parent = next.parent_path();
    if (parent.empty() || parent == next)
        return failure(STORAGE);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec)
        return failure(STORAGE);
    const fs::path move = LX_TRY(make_move_folder(parent));
    struct Cleanup {
        fs::path folder;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } cleanup{move};

    const fs::path staging = move / "cache";
    LX_TRY_VOID(directory(staging));
    if (LX_TRY(environment_.owned(environment_.identifier, next)))
        LX_TRY_VOID(copy_tree(next, staging));
    if (LX_TRY(environment_.owned(environment_.identifier, current)))
        LX_TRY_VOID(copy_tree(current, staging));
    if (!LX_TRY(regular(staging / OWNER_FILE))) {
        LX_TRY_VOID(
            project::atomic_write(staging / OWNER_FILE, owner_record(environment_.identifier), false));
    }

    const fs::path previous = move / "previous-destination";
    const bool moved_aside = exists_entry(next);
    if (moved_aside && ::rename(next.c_str(), previous.c_str()) != 0)
        return failure(STORAGE);
    auto restore = [&] {
        if (moved_aside)
            (void)::rename(previous.c_str(), next.c_str());
    };
    if (::rename(staging.c_str(), next.c_str()) != 0) {
        restore();
        return failure(STORAGE);
    }
    if (!write_location(environment_.data, target)) {
        std::error_code ignored;
        fs::remove_all(next, ignored);
        restore();
        return failure(STORAGE);
    }
    if (exists_entry(current)) {
        if (fail_old_removal.exchange(false))
            ec = std::make_error_code(std::errc::device_or_resource_busy);
        else
            fs::remove_all(current, ec);
        if (ec)
            return fail(std::string(OLD_LOCATION));
    }
    return info_locked();
}

// ---- Commands

Result<CacheInfo> screenshot_cache_info(shell::App &app) {
    using lx_screenshots_cache_relocate::ENABLED, lx_screenshots_cache_relocate::gate;
    LX_TRY_VOID(gate({ENABLED}));
    return blocking([&]() -> Result<CacheInfo> { return LX_TRY(Store::app(app)).info(); });
}

Result<CacheInfo> screenshot_cache_clear(shell::App &app) {
    using lx_screenshots_cache_relocate::CLEAR, lx_screenshots_cache_relocate::ENABLED,
        lx_screenshots_cache_relocate::gate;
    LX_TRY_VOID(gate({ENABLED, CLEAR}));
    auto info = LX_TRY(blocking([&]() -> Result<CacheInfo> { return LX_TRY(Store::app(app)).clear(); }));
    (void)app.emit_all(CHANGED_EVENT, Json(info));
    return info;
}

// A move whose old folder stayed has still put the cache at its new place: the windows are told
// where images now live, beside the error that says the old folder is left over.
template <class T> Result<T> announce_new_location(shell::App &app, Result<T> outcome) {
    if (!outcome && outcome.error() == lx_screenshots_cache_relocate::OLD_LOCATION)
        if (auto info = blocking([&]() -> Result<CacheInfo> { return LX_TRY(Store::app(app)).info(); }))
            (void)app.emit_all(CHANGED_EVENT, Json(*info));
    return outcome;
}

Result<CacheInfo> screenshot_cache_reset_directory(shell::App &app) {
    using lx_screenshots_cache_relocate::ENABLED, lx_screenshots_cache_relocate::LOCATION,
        lx_screenshots_cache_relocate::gate;
    LX_TRY_VOID(gate({ENABLED, LOCATION}));
    auto info = LX_TRY(announce_new_location(
        app, blocking([&]() -> Result<CacheInfo> { return LX_TRY(Store::app(app)).relocate(std::nullopt); })));
    (void)app.emit_all(CHANGED_EVENT, Json(info));
    return info;
}

Result<std::optional<CacheInfo>> screenshot_cache_choose_directory(shell::App &app, std::string_view window) {
    using lx_screenshots_cache_relocate::ENABLED, lx_screenshots_cache_relocate::LOCATION,
        lx_screenshots_cache_relocate::gate;
    LX_TRY_VOID(gate({ENABLED, LOCATION}));
    auto info = LX_TRY(announce_new_location(app, blocking([&]() -> Result<std::optional<CacheInfo>> {
        auto store = LX_TRY(Store::app(app));
        shell::FileDialog dialog;
        if (app.has_window(window))
            dialog.parent = std::string(window);
        // The picker opens beside the cache in use; the store lock is not held while it is open.
        if (auto root = store.environment().root()) {
            std::error_code ec;
            fs::path parent = root->parent_path();
            if (!parent.empty() && fs::is_directory(parent, ec))
                dialog.directory = parent;
        }
        auto picked = app.dialogs().open_folder(dialog);
        if (!picked)
            return std::optional<CacheInfo>();
        std::error_code ec;
        auto canonical = fs::canonical(*picked, ec);
        if (ec || !canonical.is_absolute())
            return failure(STORAGE);
        return std::optional<CacheInfo>(LX_TRY(store.relocate(canonical)));
    })));
    if (info)
        (void)app.emit_all(CHANGED_EVENT, Json(*info));
    return info;
}

namespace testing {

void fail_next_record_write() {
    using lx_screenshots_cache_relocate::fail_record_write;
    fail_record_write.store(true);
}

void fail_next_old_removal() {
    using lx_screenshots_cache_relocate::fail_old_removal;
    fail_old_removal.store(true);
}

} // namespace testing

} // namespace screenshot_cache
