// The process-wide cache of model lists, the check of a model requested for a Codex turn, and the
// Codex turn's command.
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "agents/agent.h"
#include "agents/chat_adapters.h"
#include "agents/codex_models.h"
#include "context/build_info.h"
#include "platform/temp_folder.h"
#include "support/guarded.h"

namespace codex_models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// An entry whose age is exactly 120 seconds is already expired: with_lock erases it and keeps one
// at 119.
constexpr auto LIFETIME = std::chrono::seconds(120);
constexpr std::size_t MAX_KEYS = 8;

std::mutex clock_mutex;
std::function<Clock::time_point()> clock_override;

// A replacement clock runs while clock_mutex is held, so it must not call now or set_clock itself:
// one thread cannot lock a std::mutex twice.
Clock::time_point now() {
    std::lock_guard lock(clock_mutex);
    return clock_override ? clock_override() : Clock::now();
}

} // namespace

// A missing model passes before the service is looked up, so a turn that names no model is not
// refused when the service's model flag is off.
Result<std::optional<std::string>> validate_request(std::string_view service,
                                                    const std::optional<std::string> &model) {
    if (!model)
        return std::nullopt;
    const auto *row = chat::adapters::capabilities(service);
    if (!row || !row->modelFlag)
        return fail("codex_model_invalid");
    if (!build_info::enabled(*row->modelFlag))
        return fail("codex_model_disabled");
    if (!valid_agent_id(service, *model))
        return fail("codex_model_invalid");
    return model;
}

support::Json to_json(const Model &model) {
    return support::Json{{"id", model.id}, {"name", model.name}, {"is_default", model.is_default}};
}

Result<platform::process::Options> chat_command(const fs::path &program, const fs::path &folder,
                                                const std::optional<std::string> &model) {
    auto checked = LX_TRY(validate_request("codex", model));
    auto options = agent::codex_command(program, folder);
    if (checked) {
        options.args.emplace_back("--model");
        options.args.push_back(*checked);
    }
    return options;
}

// The program's size and modification time belong to the key, so a CLI replaced at the same path
// gets a fresh lookup. With no profile and a 10-byte /opt/codex changed at 5 s and 7 ns, the parts
// are null, "/opt/codex", 10 and "5.7".
std::string cache_key(const std::optional<std::string> &profile, const fs::path &program) {
    // A JSON array keeps the parts apart whatever they contain.
    support::Json parts = support::Json::array();
    parts.push_back(profile ? support::Json(*profile) : support::Json());
    parts.push_back(program.string());
    struct stat info {};
    if (::stat(program.c_str(), &info) == 0) {
        parts.push_back(static_cast<std::int64_t>(info.st_size));
        parts.push_back(std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec));
    } else {
        // Two nulls keep the places of size and time, so the array has four parts even when stat
        // fails.
        parts.push_back(nullptr);
        parts.push_back(nullptr);
    }
    return support::dump(parts);
}

namespace cache {

struct Map {
    std::map<std::string, Cached> entries;
};

namespace {
support::Guarded<Map> CACHE;
}

// Holds the cache lock while body runs, discovery included: a second caller for the same list
// waits, then finds what the first one stored. Expired entries are erased first, so find need not
// look at ages.
Status with_lock(const std::function<Status(Map &)> &body) {
    auto lock = CACHE.lock();
    if (!lock)
        return fail("codex_models_unavailable");
    const auto at = now();
    std::erase_if((*lock)->entries, [&](const auto &entry) { return at - entry.second.stored >= LIFETIME; });
    return body(**lock);
}

// Hands out a copy, which callers may move from and use after the lock is released.
std::optional<std::vector<Model>> find(Map &map, const std::string &key) {
    auto it = map.entries.find(key);
    if (it == map.entries.end())
        return std::nullopt;
    return it->second.models;
}

// A full cache is emptied rather than trimmed: with 8 entries present, storing one more leaves 1,
// even if its key was among the 8.
void store(Map &map, const std::string &key, std::vector<Model> models) {
    if (map.entries.size() >= MAX_KEYS)
        map.entries.clear();
    // The clock is read again here, after discovery, so a slow discovery does not shorten the
    // entry's life.
    map.entries.insert_or_assign(key, Cached{now(), std::move(models)});
}

} // namespace cache

Status ensure_available(const std::optional<std::string> &profile, const fs::path &program,
                        const std::optional<std::string> &model, const AbortCheck &check) {
    auto requested = LX_TRY(validate_request("codex", model));
    if (!requested)
        return {};
    LX_TRY_VOID(check());
    // Matches the key catalogue_for builds for codex without a Cursor key, so this check and the
    // picker share an entry for the same profile and program.
    const std::string key = "codex:false:" + cache_key(profile, program);
    std::vector<Model> models;
    LX_TRY_VOID(cache::with_lock([&](cache::Map &map) -> Status {
        if (auto cached = cache::find(map, key)) {
            models = std::move(*cached);
            return {};
        }
        // Waiting for the lock can take as long as another caller's discovery, so the check is
        // repeated before a server is started.
        LX_TRY_VOID(check());
        auto folder = platform::TempFolder::create("lanternix-codex-models-");
        if (!folder)
            return fail("codex_models_unavailable");
        {
            // The server is stopped (group killed, child reaped) before its folder goes.
            auto server = LX_TRY(Server::start(program, folder->path()));
            models = LX_TRY(list_models(*server, check));
        }
        // A list is stored only if the check still passes after discovery; on failure nothing is
        // stored and the next call discovers again.
        LX_TRY_VOID(check());
        cache::store(map, key, models);
        return {};
    }));
    for (const auto &entry : models)
        if (entry.id == *requested)
            return {};
    return fail("codex_model_unavailable");
}

namespace testing {
void set_clock(std::function<Clock::time_point()> replacement) {
    std::lock_guard lock(clock_mutex);
    clock_override = std::move(replacement);
}
void clear_cache() {
    if (auto lock = cache::CACHE.lock())
        (*lock)->entries.clear();
}
std::vector<std::string> cache_keys() {
    std::vector<std::string> keys;
    if (auto lock = cache::CACHE.lock())
        for (const auto &entry : (*lock)->entries)
            keys.push_back(entry.first);
    return keys;
}
} // namespace testing

} // namespace codex_models
