#pragma once
// Model ids and model lists of the local agent services: the one test every id passes, the check
// of a model requested for a turn against the service's model picker, the Codex app-server client
// that lists the Codex models, the process-wide cache of model lists, and the Codex turn command.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "support/json.h"
#include "support/result.h"

namespace chat {
struct Service;
}
namespace connection_profiles {
struct Scope;
}
namespace shell {
class App;
}

namespace codex_models {

// One entry of a model catalogue: the id handed to the agent, the label shown, and whether it is
// the agent's default or current model.
struct Model {
    std::string id;
    std::string name;
    bool is_default = false;
    bool operator==(const Model &) const = default;
};

// Letters, digits and "-._/:", starting with a letter or digit, 1 to 200 bytes; for claudeCode
// and cursor also a base followed by "[token,key=value,...]".
bool valid_agent_id(std::string_view service, std::string_view id);

// None stays none; otherwise the service needs a model picker ("codex_model_invalid") that is on
// ("codex_model_disabled"), and the id must pass valid_agent_id ("codex_model_invalid").
Result<std::optional<std::string>> validate_request(std::string_view service,
                                                    const std::optional<std::string> &model);

support::Json to_json(const Model &model);

// A model's label: 1 to 240 bytes of UTF-8 without control characters (C0, DEL, C1).
bool valid_label(std::string_view text);

// The reply of the model commands: the saved or just chosen model, the catalogue, and why a
// listed catalogue is empty.
struct Models {
    std::optional<std::string> selected;
    std::vector<Model> models;
    std::optional<std::string> error;
};
support::Json to_json(const Models &models);

// The `action` of the model commands: list the catalogue (bypassing the cache with `refresh`), or
// save a choice (none clears it).
struct Action {
    enum class Kind { list, select };
    Kind kind = Kind::list;
    bool refresh = false;
    std::optional<std::string> model;
};

// The saved choice in "<service>-model.json": only a file of at most 4,096 bytes holding
// {"selected": <valid id>, "version": 1} counts; anything else is no choice.
std::optional<std::string> read_choice(const std::filesystem::path &file, std::string_view service);
// Writes {"selected":<id or null>,"version":1} atomically: "codex_model_save_failed".
Status save_choice(const std::filesystem::path &file, std::string_view service,
                   const std::optional<std::string> &model);

// The service's models, from the cache or discovered from its program (with the cache lock held
// across the discovery), checked against the scope before, during and after. Blocking.
Result<std::vector<Model>> catalogue_for(std::string_view service, const std::optional<std::string> &profile,
                                         const std::filesystem::path &program,
                                         const std::optional<std::string> &cursor_key, bool refresh,
                                         const connection_profiles::Scope &scope, std::string_view window);

// The body of agent_models and codex_models: list the catalogue with the saved choice, or save a
// choice and tell the other windows ("lanternix:codex-model-changed"). Blocking.
Result<Models> models_for(shell::App &app, std::string_view window, const chat::Service &service,
                          const Action &action, const std::optional<std::string> &grant_context);

// Succeeds while the caller's operation may go on; otherwise the error it ends with.
using AbortCheck = std::function<Status()>;

// The Codex chat turn command in `folder`: agent::codex_command, then "--model" and the id when a
// model is chosen (checked with validate_request first).
Result<platform::process::Options> chat_command(const std::filesystem::path &program,
                                                const std::filesystem::path &folder,
                                                const std::optional<std::string> &model);

// One page of a `model/list` result: its models (hidden ones skipped) and the next cursor, or
// "codex_models_unavailable" when anything in it fails the checks.
struct Page {
    std::vector<Model> models;
    std::optional<std::string> next_cursor;
};
Result<Page> page(const support::Json &result);

// The Codex CLI in app-server mode, for one exchange: its own process group, a reader thread
// feeding parsed output lines to the caller, one deadline for every wait. Dropping it kills the
// group, reaps the child and joins the reader.
class Server {
public:
    // Starts `program app-server --stdio ...` in `folder`; "codex_models_unavailable" on failure.
    static Result<std::unique_ptr<Server>> start(const std::filesystem::path &program,
                                                 const std::filesystem::path &folder);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // One compact line with sorted keys.
    Status send(const support::Json &message);
    // The "result" of the reply with this integer id; server notifications and replies to other
    // ids are passed over, a request of the server's own fails. The abort check runs before every
    // wait of 50 ms.
    Result<support::Json> response(std::int64_t id, const AbortCheck &abort);

    struct State;

private:
    Server() = default;
    std::unique_ptr<State> state_;
};

// initialize, initialized, then up to ten pages of model/list: the models, each id once.
Result<std::vector<Model>> list_models(Server &server, const AbortCheck &abort);

// The fingerprint of a discovery's inputs: the profile id, the executable's path, its size and
// modification time (absent when they cannot be read), so a replaced program gets a new key.
std::string cache_key(const std::optional<std::string> &profile, const std::filesystem::path &program);

namespace cache {
// Model lists by "<service>:<true|false>:<fingerprint>", kept 120 seconds, at most 8 keys.
struct Cached {
    std::chrono::steady_clock::time_point stored;
    std::vector<Model> models;
};
struct Map;
// Runs `body` with the cache lock held (as long as the body runs, so one discovery runs at a time
// in the process): "codex_models_unavailable" when a previous holder left the cache unusable.
// Entries 120 seconds old or older are gone before the body sees the map.
Status with_lock(const std::function<Status(Map &)> &body);
// A copy of the key's list, when present.
std::optional<std::vector<Model>> find(Map &map, const std::string &key);
// Stores the list under the key, emptying the map first when it already holds 8 or more keys.
void store(Map &map, const std::string &key, std::vector<Model> models);
} // namespace cache

// Before a Codex turn: a requested model must be one the installed Codex lists (the cached list,
// or one app-server exchange in a private folder). No model: success at once. Blocking.
Status ensure_available(const std::optional<std::string> &profile, const std::filesystem::path &program,
                        const std::optional<std::string> &model, const AbortCheck &check);

namespace testing {
// Replaces the app-server's deadline (none: 10 seconds).
void set_server_deadline(std::optional<std::chrono::milliseconds> deadline);
// Replaces the cache's clock (none: the steady clock).
void set_clock(std::function<std::chrono::steady_clock::time_point()> now);
// Empties the cache.
void clear_cache();
// The keys the cache holds.
std::vector<std::string> cache_keys();
} // namespace testing

} // namespace codex_models
