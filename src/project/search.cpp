#include "project/search.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <mutex>
#include <optional>

#include "context/build_info.h"
#include "project/plain_text.h"
#include "project/search_testing.h"
#include "project/walk.h"
#include "support/json.h"
#include "support/populate.h"
#include "support/utf8.h"

namespace project::search {

namespace fs = std::filesystem;

namespace {

constexpr const char *LIMIT = "project_search_limit";
constexpr const char *UNAVAILABLE = "project_search_unavailable";

// Walk marks: how the editor would read a file.
constexpr std::uint8_t NOT_READ = 0, SOURCE = 1, PLAIN_TEXT = 2;

std::mutex walk_hook_mutex;
testing::Walk walk_hook;

Status run_walk(const fs::path &root, const WalkOptions &options, const WalkVisitor &visit) {
    testing::Walk hook;
    {
        std::lock_guard lock(walk_hook_mutex);
        hook = walk_hook;
    }
    return hook ? hook(root, options, visit) : walk(root, options, visit);
}

// How the editor would read a file, from its name: as an editable source (false), through the
// plain-text fallback (true), or not at all.
std::optional<bool> reading(std::string_view name, bool fallback) {
    const NameRules rules = name_rules(name);
    if (!name.starts_with('.') && rules.permitted)
        return false;
    if (rules.candidate && (fallback || editor_text_enabled(fs::path(name))))
        return true;
    return std::nullopt;
}

// One answered file: its reply object, built on the walker thread that found it (tens of thousands
// of small objects are most of the reply's cost, and fresh memory is slow to come by on some
// machines, so the threads share the work), and its path, which views the object's own string.
struct Listed {
    std::string_view path;
    support::Json item;
};

Listed listed_file(std::string_view path, bool plain_text) {
    Listed out{{}, support::Json(support::Json::value_t::object)};
    auto &members = out.item.get_ref<support::Json::object_t &>();
    members.reserve(2);
    members.emplace_back("path", std::string(path));
    members.emplace_back("plainText", plain_text);
    out.path = members.front().second.get_ref<const std::string &>();
    return out;
}

} // namespace

void to_json(nlohmann::ordered_json &json, const SearchFile &file) {
    json = nlohmann::ordered_json::object();
    json["path"] = file.path;
    json["plainText"] = file.plainText;
}

Result<support::Json> candidates(const fs::path &root, bool use_ignore_files, std::size_t limit) {
    WalkOptions options;
    options.hidden = true;
    options.git_ignore = use_ignore_files;
    options.parents = use_ignore_files;
    options.dot_ignore = false;
    options.prune = {".git", ".lanternix", "node_modules"};
    // Only a file that its name makes a candidate needs its size: skipping the metadata read of
    // every image and other file the editor cannot show is a large part of the walk's cost. The
    // class rides on the entry so the one-at-a-time visitor does not classify the name again.
    const bool fallback = build_info::enabled("workspace.plainTextFallback");
    options.mark = [fallback](std::string_view name) -> std::uint8_t {
        auto plain = reading(name, fallback);
        return !plain ? NOT_READ : *plain ? PLAIN_TEXT : SOURCE;
    };
    // Each walker thread keeps its own files; the counts and the first failure are shared.
    options.concurrent = true;

    std::vector<std::vector<Listed>> found(walk_threads(options));
    std::atomic<const char *> failure{nullptr};
    std::atomic<std::uint64_t> number{0}; // the root is entry 0
    std::atomic<std::size_t> listed{0};
    auto stop = [&](const char *why) {
        const char *none = nullptr;
        failure.compare_exchange_strong(none, why);
        return WalkStep::Stop;
    };
    auto walked = run_walk(root, options, [&](const WalkEntry &entry) {
        if (number.fetch_add(1, std::memory_order_relaxed) + 1 >= ENTRY_LIMIT)
            return stop(LIMIT);
        if (!entry.error.empty())
            return stop(UNAVAILABLE);
        if (entry.kind != WalkKind::File)
            return WalkStep::Continue;
        if (entry.mark == NOT_READ)
            return WalkStep::Continue;
        const bool plain_text = entry.mark == PLAIN_TEXT;
        if (!entry.size)
            return stop(UNAVAILABLE);
        if (*entry.size > FILE_LIMIT)
            return WalkStep::Continue;
        if (entry.path.empty() || !support::is_utf8(entry.path))
            return stop(UNAVAILABLE);
        // The walker reaches every entry through folders it listed itself, never through a link,
        // and prunes ".git" in every letter case: of the project's path rules only the refusal of
        // a backslash can still apply, so the rules (an lstat of every step) run only then.
        if (entry.path.find('\\') != std::string_view::npos && !resolve(root, entry.path))
            return WalkStep::Continue;
        if (listed.fetch_add(1, std::memory_order_relaxed) >= limit)
            return stop(LIMIT);
        found[entry.worker].push_back(listed_file(entry.path, plain_text));
        return WalkStep::Continue;
    });
    if (!walked)
        return fail(UNAVAILABLE); // the root itself could not be read
    if (const char *why = failure.load())
        return fail(why);
    std::vector<Listed> files = std::move(found[0]);
    files.reserve(listed.load());
    support::populate(reinterpret_cast<char *>(files.data()), files.capacity() * sizeof(Listed));
    for (std::size_t i = 1; i < found.size(); ++i)
        std::move(found[i].begin(), found[i].end(), std::back_inserter(files));
    // Paths are unique, so the plain sort orders them as a stable one would.
    std::sort(files.begin(), files.end(), [](const Listed &a, const Listed &b) { return a.path < b.path; });
    support::Json reply(support::Json::value_t::array);
    auto &items = reply.get_ref<support::Json::array_t &>();
    items.reserve(files.size());
    for (auto &file : files)
        items.push_back(std::move(file.item));
    return reply;
}

Result<support::Json> project_search_files(Workspace &workspace, std::string_view window,
                                           std::string_view root, bool use_gitignore) {
    if (!build_info::enabled("editor.search.inProject"))
        return fail("operation_disabled");
    if (!use_gitignore && !build_info::enabled("editor.search.gitignore"))
        return fail("operation_disabled");
    const std::optional<fs::path> requested = fs::path(std::string(root));
    fs::path walked_root;
    {
        auto project = LX_TRY(workspace.lock(window));
        walked_root = LX_TRY(selected_for(project.root(), requested));
    }
    Result<support::Json> files;
    // A walk that dies half-way (out of memory, a failed thread) answers no partial list.
    try {
        files = candidates(walked_root, use_gitignore, CANDIDATE_LIMIT);
    } catch (...) {
        return fail(UNAVAILABLE);
    }
    if (!files)
        return files;
    // The window may have opened another project while the walk ran: its list is not for it.
    auto project = LX_TRY(workspace.lock(window));
    LX_TRY(selected_for(project.root(), requested));
    return files;
}

namespace testing {

void set_walk(Walk walk) {
    std::lock_guard lock(walk_hook_mutex);
    walk_hook = std::move(walk);
}

} // namespace testing

} // namespace project::search
