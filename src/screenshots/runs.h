#pragma once
// Screenshot runs on the maker's API: the operation gates, the workspace and account checks every
// call repeats around its remote calls, the per-window table of started runs, the command
// `cloud_api_request` (clients, create, assets, results) with the results object and its copies
// into the screenshot cache, and the cached image command `cloud_image`.
//
// Lock order: the run table (held only to copy, insert or update one record), then a per-image
// lock of the screenshot cache, then the cache's store lock. No lock but the per-image one is held
// across a network wait. Every operation here blocks on the network or the disk: the commands are
// blocking-pool tasks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/access_tokens.h"
#include "screenshots/cache.h"
#include "screenshots/image.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}
namespace runtime {
class Clock;
}
namespace shell {
class App;
}

namespace lanternix_api {

using support::Json;

inline constexpr std::size_t RUNS_PER_WINDOW = 64;
inline constexpr std::chrono::seconds STALLED_AFTER{900};

// A run this window started: what results and image requests are checked against.
struct Binding {
    std::optional<std::uint64_t> credits_consumed;
    std::string root;
    std::string context;
    cloud::ApiSession session;
    Json clients; // [{"id", "modes"}], ascending id
    std::chrono::steady_clock::time_point started;
    std::optional<screenshot_cache::Scope> scope;
    std::map<std::string, std::string> urls; // screenshot key -> last URL seen
};

// The run an image request names.
struct ImageRequest {
    std::string root;
    std::string context;
    std::string test_id;
};
// {"root","context","testId"} (unknown members ignored) or an array of exactly those three texts.
Result<ImageRequest> read_image_request(const Json &value);

// The runs of every window, by (window label, test id).
class Runs {
public:
    // A copy of the record, when it exists and was started for this root and context.
    Result<Binding> get(std::string_view label, std::string_view root, std::string_view context,
                        std::string_view test_id) const;
    // Evicts the window's oldest run when it already holds RUNS_PER_WINDOW.
    void insert(std::string label, std::string test_id, Binding binding);
    // Replaces the remembered URLs of the record when it is still the one of this root and context.
    void remember(std::string_view label, std::string_view test_id, const Binding &from,
                  std::map<std::string, std::string> urls);
    void close_window(std::string_view label);
    std::size_t size() const { return records_.size(); }

private:
    std::map<std::pair<std::string, std::string>, Binding> records_;
};

// The process-wide run table.
support::Guarded<Runs> &runs();
// Forgets every run of the window; with a damaged table nothing happens.
void close_window(std::string_view label);

Status require_operation(std::string_view operation);
Status verify_workspace(std::string_view label, project::Workspace &workspace, std::string_view root);
Result<cloud::ApiSession> credential(std::string_view label, std::string_view context);

// {"connected", "context"}.
Result<Json> cloud_api_status(std::string_view label, project::Workspace &workspace, std::string_view root);

// The command's body. Runs on the blocking pool; copies use up to four more blocking tasks.
Result<Json> cloud_api_request(shell::App &app, std::string_view label, project::Workspace &workspace,
                               std::string_view root, std::string_view operation, std::string_view context,
                               const Json &arguments);

// The operation "results" after the entry checks.
Result<Json> results_operation(shell::App &app, std::string_view label, project::Workspace &workspace,
                               std::string_view root, std::string_view context, const Json &arguments);
// lanternix_api::request against the API origin (a setting tests override).
Result<Json> api_call(std::string_view method, std::string_view path, std::string_view token,
                      const std::optional<Json> &body = std::nullopt);
// Now, on the clock run starts and the "stalled" verdict are measured with.
std::chrono::steady_clock::time_point run_clock();

// The member of an object by name; null when absent or when the value is not an object.
const Json *member(const Json &object, std::string_view name);

// The pieces the operations are made of.
Result<Json> catalog(const Json &reply);
Result<Json> selected_apps(const Json &clients, const Json &catalogue_reply);
Result<std::vector<std::string>> fingerprint_list(const Json &value);
Result<Json> hosted_assets(const Json &reply, const std::vector<std::string> &asked);
// The results object of a run from the service's reply, for the clients and modes the run asked
// for (`clients` as in Binding).
Result<Json> snapshot(const Json &reply, std::string_view test_id, const Json &clients, std::string_view context,
                      std::optional<std::uint64_t> credits_consumed, std::chrono::steady_clock::time_point started);
inline Result<Json> snapshot(const Json &reply, std::string_view test_id, const Binding &binding) {
    return snapshot(reply, test_id, binding.clients, binding.context, binding.credits_consumed, binding.started);
}
std::optional<std::string> finished_status(const Json &screenshots);
// The key of a screenshot's remembered URL: JSON of client_id, ":", JSON of mode.
std::string screenshot_key(const Json &entry);

// The cached image of a run of this window; fetched and stored once when the cache lacks it.
Result<cloud::Image> cached_image(shell::App &app, std::string_view label, project::Workspace &workspace,
                                  const ImageRequest &request, std::string_view url);
// The command: a data URL of the image.
Result<std::string> cloud_image(shell::App &app, std::string_view label, project::Workspace &workspace,
                                std::string_view url, const std::optional<ImageRequest> &cache);

// RFC 3339 date-time to seconds since the epoch (fraction dropped); none when malformed.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);
// The four forms a UUID may be written in: hyphenated, 32 digits, braced, "urn:uuid:".
bool uuid_text(std::string_view text);

namespace testing {
// The API origin (none: the built-in one) and the clock of run starts (none: the system's).
void set_api_origin(std::optional<std::string> origin);
void set_clock(const runtime::Clock *clock);
} // namespace testing

} // namespace lanternix_api

namespace screenshot_cache {

using Fetch = std::function<Result<cloud::Image>(std::string_view url)>;

// The guarded fill of one image: under its per-image lock, the cached copy, else a download
// stored under `epoch` ("screenshot_cache_cleared" when the cache was cleared meanwhile).
Result<cloud::Image> image_with(const Store &store, const Scope &scope, std::string_view url,
                                std::uint64_t epoch, const Fetch &fetch);

struct Copies {
    support::Json entries;
    bool failed = false;
    bool stored = false;
};
// The entries already cached are completed from the cache; the others with a URL are downloaded,
// at most four at a time.
Result<Copies> copy(const Store &store, const Scope &scope, std::uint64_t epoch, support::Json entries,
                    const std::map<std::string, std::string> &urls, const Fetch &fetch);

} // namespace screenshot_cache
