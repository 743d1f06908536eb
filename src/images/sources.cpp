/*
 * Decides whether image analysis may run for a window and obtains the bytes to analyse. A load is
 * authorised first, then either reads a file beneath the project folder or downloads a URL. A
 * remote load with a run identifier takes a cell from the shared cache, downloads while holding
 * that cell's mutex, and trims the cache afterwards. The cache lock and a cell mutex are not held
 * together, so a slow download delays only loads of the same key. The permits are independent of
 * this path: loading takes none.
 */
#include "images/sources.h"

#include <algorithm>
#include <semaphore>

#include "context/build_info.h"
#include "images/checks.h"
#include "images/checks_impl.h"
#include "platform/runtime.h"
#include "project/project.h"

namespace image_analysis {

namespace {

constexpr const char *UNAVAILABLE = "Image analysis unavailable";

// Four build switches must all be on. For the QR group and the kind "local" they are the global
// one and the group's name followed by ".enabled", ".vision" and ".local".
bool group_allows(std::string_view group, std::string_view kind) {
    auto on = [&](std::string_view suffix) {
        return build_info::enabled(std::string(group) + "." + std::string(suffix));
    };
    return build_info::enabled("email.checks.enabled") && on("enabled") && on("vision") && on(kind);
}

} // namespace

bool allowed(std::string_view kind) {
    return group_allows("email.checks.images.ocr", kind) || group_allows("email.checks.images.qr", kind);
}

Status authorize(project::Workspace &workspace, std::string_view window, const std::string &root,
                 std::string_view kind) {
    if (!allowed(kind))
        return fail("Image analysis is disabled in this build");
    auto entry = LX_TRY(workspace.lock(window));
    // Only success matters here; the selected folder is dropped, and load looks it up again when
    // it needs it.
    LX_TRY(project::selected_for(*entry, std::filesystem::path(root)));
    return {};
}

Status authorize_group(project::Workspace &workspace, std::string_view window, const std::string &root,
                       std::string_view kind, std::string_view group,
                       std::initializer_list<std::string_view> checks, std::string_view disabled) {
    // An empty list of checks makes this false, so such a request is refused as disabled.
    const bool any = std::any_of(checks.begin(), checks.end(), [&](std::string_view check) {
        return build_info::enabled(std::string(group) + "." + std::string(check));
    });
    // Tested before authorize so that the caller's own message is answered, without locking the
    // workspace.
    if (!group_allows(group, kind) || !any)
        return fail(std::string(disabled));
    return authorize(workspace, window, root, kind);
}

// Spelled out as ASCII ranges, so the locale has no influence: "ab-12" passes and "ab_12" does
// not. NUL is excluded too, which keeps the identifier from containing the separator used by
// remote_key.
bool valid_run_id(std::string_view run_id) {
    return !run_id.empty() && run_id.size() <= RUN_ID_LIMIT &&
           std::all_of(run_id.begin(), run_id.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
           });
}

namespace permits {
namespace {
std::counting_semaphore<LIMIT> &pool() {
    // A function-local static is initialised once even when threads race to the first call, so all
    // permits draw on the same count.
    static std::counting_semaphore<LIMIT> semaphore(LIMIT);
    return semaphore;
}
} // namespace
// Blocks without a time limit. Do not take a second permit while holding one: with two in total,
// two threads doing so would wait for each other forever.
Permit::Permit() {
    pool().acquire();
}
Permit::~Permit() {
    pool().release();
}
} // namespace permits

// ---- The remote load cache

Result<std::shared_ptr<RemoteLoads::Cell>> RemoteLoads::cell(const std::string &key) {
    auto entries = entries_.lock();
    if (!entries)
        return fail(UNAVAILABLE);
    const auto now = clock_.now();
    // Idle entries go before the lookup, so a key last used exactly 30 s ago gets a fresh cell and
    // is downloaded again.
    std::erase_if(**entries, [&](const auto &entry) { return now - entry.second.used >= REMOTE_IDLE; });
    auto found = (*entries)->find(key);
    if (found == (*entries)->end()) {
        // Room is made only for a new key; finding an existing one in a full cache evicts nothing.
        // Erasing drops just the map's share of the cell, so a load still using it finishes
        // normally, while a later load of that key starts over.
        if ((*entries)->size() >= REMOTE_ENTRIES) {
            auto oldest =
                std::min_element((*entries)->begin(), (*entries)->end(),
                                 [](const auto &a, const auto &b) { return a.second.used < b.second.used; });
            (*entries)->erase(oldest);
        }
        found = (*entries)->emplace(key, Entry{now, std::make_shared<Cell>()}).first;
    }
    found->second.used = now;
    return found->second.cell;
}

void RemoteLoads::trim() {
    auto entries = entries_.lock();
    if (!entries)
        return;
    // Reads the atomic sizes and not the outcomes, so no cell mutex is needed and a running
    // download is not waited for. Unfinished and failed cells count as 0.
    auto held = [&] {
        std::uint64_t total = 0;
        for (const auto &[key, entry] : **entries)
            total += entry.cell->bytes.load();
        return total;
    };
    // With four images of 9 MiB the sum is 36 MiB; dropping the least recently used leaves 27 MiB
    // and the loop ends. An older entry that holds no bytes is dropped on the way, though it frees
    // nothing.
    while (!(*entries)->empty() && held() > REMOTE_BYTES) {
        auto oldest =
            std::min_element((*entries)->begin(), (*entries)->end(),
                             [](const auto &a, const auto &b) { return a.second.used < b.second.used; });
        (*entries)->erase(oldest);
    }
}

std::size_t RemoteLoads::size() {
    auto entries = entries_.lock();
    return entries ? (*entries)->size() : 0;
}

RemoteLoads &remote_loads() {
    static RemoteLoads loads(runtime::SystemClock::instance());
    return loads;
}

std::string remote_key(std::string_view window, std::string_view root, std::string_view run_id,
                       std::string_view url) {
    std::string key;
    // The 3 is for the separators. They keep "a" + "bc" and "ab" + "c" from becoming the same key.
    key.reserve(window.size() + root.size() + run_id.size() + url.size() + 3);
    key.append(window).push_back('\0');
    key.append(root).push_back('\0');
    key.append(run_id).push_back('\0');
    key.append(url);
    return key;
}

// ---- Loads

LoadOutcome download(const checks::Net &net, std::string_view url, std::chrono::milliseconds within) {
    auto parsed = support::url::parse(url);
    if (!parsed || !checks::allowed_url(*parsed))
        return std::unexpected("Source");
    const checks::Deadline deadline = checks::Clock::now() + within;
    std::string body;
    bool too_large = false;
    checks::BodyReader reader;
    // Judges the response by its head: a status other than 2xx or a declared length above the
    // limit declines the body.
    reader.wanted = [&](const checks::Response &head) {
        if (head.status < 200 || head.status > 299)
            return false;
        auto length = checks::detail::content_length(head.headers);
        too_large = length && *length > image_assets::BYTES_LIMIT;
        return !too_large;
    };
    reader.chunk = [&](std::string_view chunk) {
        // Catches bodies that declare no length or a false one. The body never grows past the
        // limit, so the subtraction cannot wrap, whereas a sum of sizes might.
        if (chunk.size() > image_assets::BYTES_LIMIT - body.size()) {
            too_large = true;
            return false;
        }
        body.append(chunk);
        return true;
    };
    auto sent = checks::send(net, *parsed, deadline, std::nullopt, checks::Method::get, &reader);
    if (!sent || sent->response.status < 200 || sent->response.status > 299)
        return std::unexpected("Download");
    // Must come before the completeness check: a body cut short for its size would otherwise be
    // answered as "Download".
    if (too_large)
        return std::unexpected("Bytes");
    if (!sent->body_complete)
        return std::unexpected("Download");
    return image_assets::bytes(std::move(body));
}

Result<LoadOutcome> load(project::Workspace &workspace, std::string_view window, const std::string &root,
                         std::string_view kind, const std::string &source,
                         const std::optional<std::string> &run_id, const Remote &remote) {
    LX_TRY(authorize(workspace, window, root, kind));
    if (kind == "local") {
        std::filesystem::path project_root;
        {
            auto entry = LX_TRY(workspace.lock(window));
            project_root = LX_TRY(project::selected_for(*entry, std::filesystem::path(root)));
            // An unresolvable path is an answer inside the outcome, unlike the refusals above,
            // which fail the request itself.
            if (!project::resolve(project_root, source))
                return LoadOutcome(std::unexpected("Source"));
        }
        // Read beneath the folder the window holds: a folder swapped for a link after the check
        // cannot hand over an image from elsewhere as the project's.
        return LoadOutcome(image_assets::local(project_root, source, image_assets::BYTES_LIMIT));
    }

    const checks::Net &net = remote.net ? *remote.net : checks::system_net();
    // Without a run identifier nothing is shared: each call downloads anew.
    if (!run_id)
        return download(net, source, remote.deadline);
    if (!valid_run_id(*run_id))
        return fail("Invalid image run identifier");
    RemoteLoads &loads = remote.loads ? *remote.loads : remote_loads();
    auto cell = LX_TRY(loads.cell(remote_key(window, root, *run_id, source)));
    LoadOutcome outcome;
    {
        std::lock_guard lock(cell->mutex);
        // Failures are stored as well, so a second load of the same key repeats the first answer
        // without a new request while the cell remains cached.
        if (!cell->outcome) {
            cell->outcome = download(net, source, remote.deadline);
            if (*cell->outcome)
                cell->bytes = (**cell->outcome)->bytes->size();
        }
        outcome = *cell->outcome;
    }
    // Called after the cell's mutex is released and its size recorded, so the new image is
    // included in the sum.
    loads.trim();
    return outcome;
}

} // namespace image_analysis
