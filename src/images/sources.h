#pragma once
// The images that text recognition and QR detection analyse: whether analysis may run for a
// window at all, and the bytes of a project file or of a remote image. Remote downloads made in
// one check run are shared through a small process-wide cache, so that the text and the codes of
// one remote image cost one download.
//
// Locks: the cache mutex is held only to find, insert and trim entries; a cell's own mutex is held
// through its one download, which concurrent loads of the same key wait for.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "images/assets.h"
#include "support/guarded.h"
#include "support/result.h"

namespace checks {
class Net;
}
namespace project {
class Workspace;
}
namespace runtime {
class Clock;
}

namespace image_analysis {

inline constexpr std::size_t REMOTE_ENTRIES = 128;
inline constexpr std::chrono::seconds REMOTE_IDLE{30};
inline constexpr std::uint64_t REMOTE_BYTES = 33'554'432;
inline constexpr std::size_t RUN_ID_LIMIT = 80;

// An image to analyse, or the failure code that stands instead: "Source", "Download", "Bytes".
using LoadOutcome = std::expected<image_assets::SharedAsset, std::string>;

// Whether image analysis exists in this build for a source kind ("local"; anything else is remote):
// the text recognition group or the QR group allows it.
bool allowed(std::string_view kind);
// The kind is allowed, and the window still shows `root`.
Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind);
// The request checks of one analysis group (its feature-key prefix, "email.checks.images.ocr"): the
// group allows the kind and at least one of its `checks` is on, else `disabled`; then `authorize`.
Status authorize_group(project::Workspace &workspace, std::string_view window, const std::string &root,
                       std::string_view kind, std::string_view group,
                       std::initializer_list<std::string_view> checks, std::string_view disabled);

// 1 to 80 ASCII letters, digits and "-".
bool valid_run_id(std::string_view run_id);

// The remote load cache: one initialise-once cell per window, root, run and URL, at most 128 of
// them, each dropped 30 s after its last use, and the images held at most 32 MiB together.
class RemoteLoads {
public:
    struct Cell {
        std::mutex mutex; // held through the cell's one download
        std::optional<LoadOutcome> outcome;
        // The size of the image once the cell holds one, readable without waiting for a download.
        std::atomic<std::uint64_t> bytes{0};
    };

    explicit RemoteLoads(const runtime::Clock &clock) : clock_(clock) {}
    // The cell of `key`, made when missing; "Image analysis unavailable" when the cache is poisoned.
    Result<std::shared_ptr<Cell>> cell(const std::string &key);
    // Drops the least recently used entries while the filled cells' images pass 32 MiB.
    void trim();
    std::size_t size();
    // Tests: the cache as after a holder that failed half-way.
    void poison_for_test() { entries_.poison_for_test(); }

private:
    struct Entry {
        std::chrono::steady_clock::time_point used;
        std::shared_ptr<Cell> cell;
    };
    const runtime::Clock &clock_;
    support::Guarded<std::map<std::string, Entry, std::less<>>> entries_;
};

// The one cache of the process.
RemoteLoads &remote_loads();

// The cache key of a remote load: window, root, run and URL, separated by NUL bytes.
std::string remote_key(std::string_view window, std::string_view root, std::string_view run_id,
                       std::string_view url);

// The analyses that may run at once, text recognition and QR detection together.
namespace permits {
inline constexpr int LIMIT = 2;
// One permit, held until destroyed; waits for one to be free.
class Permit {
public:
    Permit();
    ~Permit();
    Permit(const Permit &) = delete;
    Permit &operator=(const Permit &) = delete;
};
} // namespace permits

// Where remote images come from: the network seam of the guarded fetch, the download deadline
// (7 s but in tests) and the cache.
struct Remote {
    const checks::Net *net = nullptr; // none: the system's
    std::chrono::milliseconds deadline{7'000};
    RemoteLoads *loads = nullptr; // none: the process's
};

// Downloads one remote image: "Source" when the URL is refused, "Download" when the request or the
// body fails or the status is not 2xx, "Bytes" past 10 MiB.
LoadOutcome download(const checks::Net &net, std::string_view url, std::chrono::milliseconds within);

// The image at `source` for the window's project: a project-relative path for the kind "local",
// a URL otherwise. Errors refuse the request; a failure code is an answer.
Result<LoadOutcome> load(project::Workspace &workspace, std::string_view window, const std::string &root,
                         std::string_view kind, const std::string &source,
                         const std::optional<std::string> &run_id, const Remote &remote = {});

} // namespace image_analysis
