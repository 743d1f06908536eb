#include "maintenance/update_plugin.h"

#include <charconv>

#include "app/app_bundle.h"
#include "maintenance/minisign.h"
#include "maintenance/update_installer.h"
#include "platform/http_client.h"
#include "support/json.h"

namespace updater::plugin {
namespace {

namespace http = platform::http_client;
constexpr std::size_t CHUNK = 16 * 1024;
constexpr long MAX_REDIRECTS = 5;

http::Client client_for(const Settings &settings, std::chrono::milliseconds timeout, std::size_t max_body) {
    http::Options options;
    options.timeout = timeout;
    options.max_body = max_body;
    options.follow_redirects = true;
    options.max_redirects = MAX_REDIRECTS;
    options.schemes = settings.schemes;
    return http::Client(options);
}

std::string describe(const http::Error &error) {
    if (error.kind == http::Error::Kind::timeout)
        return "deadline has elapsed";
    if (error.kind == http::Error::Kind::too_large)
        return "the package is larger than 1 GiB";
    return error.message;
}

// SemVer precedence of two dot-separated pre-release lists (neither empty): numeric identifiers
// compare as numbers and rank below alphanumeric ones, others compare as ASCII text, and a list
// that is a prefix of the other ranks lower. Text order alone would put "rc.10" below "rc.9".
int compare_pre(std::string_view a, std::string_view b) {
    auto numeric = [](std::string_view id) {
        return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
    };
    auto next = [](std::string_view &list) {
        const auto end = std::min(list.find('.'), list.size());
        const auto id = list.substr(0, end);
        list.remove_prefix(std::min(list.size(), end + 1));
        return id;
    };
    while (!a.empty() && !b.empty()) {
        const auto x = next(a), y = next(b);
        const bool x_num = numeric(x), y_num = numeric(y);
        int order = 0;
        if (x_num && y_num) // no leading zeros: the longer number is the larger, whatever its size
            order = x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
        else if (x_num != y_num)
            order = x_num ? -1 : 1;
        else
            order = x.compare(y);
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
}

} // namespace

bool newer(const context::SemanticVersion &a, const context::SemanticVersion &b) {
    if (a.major != b.major)
        return a.major > b.major;
    if (a.minor != b.minor)
        return a.minor > b.minor;
    if (a.patch != b.patch)
        return a.patch > b.patch;
    // A release outranks its own pre-releases; build metadata never counts.
    if (a.pre.empty() != b.pre.empty())
        return a.pre.empty();
    return !a.pre.empty() && compare_pre(a.pre, b.pre) > 0;
}

namespace {

Result<std::optional<Release>> read_manifest(std::string_view body, std::string_view current, const Settings &settings) {
    auto manifest = support::parse_json(body);
    if (!manifest || !manifest->is_object())
        return fail("the update manifest is not a JSON object");
    const auto &m = *manifest;
    if (!m.contains("version") || !m["version"].is_string())
        return fail("the update manifest has no version");
    std::string version = m["version"].get<std::string>();
    if (!version.empty() && version.front() == 'v')
        version.erase(0, 1);
    auto offered = context::parse_version(version);
    if (!offered)
        return fail("the update manifest has an invalid version: " + version);
    auto ours = context::parse_version(current);
    if (ours && !newer(*offered, *ours))
        return std::optional<Release>();
    if (!m.contains("platforms") || !m["platforms"].is_object() || !m["platforms"].contains(std::string(PLATFORM)))
        return fail("the update manifest has no package for " + std::string(PLATFORM));
    const auto &platform = m["platforms"][std::string(PLATFORM)];
    if (!platform.is_object() || !platform.contains("url") || !platform["url"].is_string() ||
        !platform.contains("signature") || !platform["signature"].is_string())
        return fail("the update manifest's package has no url or signature");
    Release release;
    release.version = version;
    if (m.contains("pub_date") && m["pub_date"].is_string())
        release.pub_date = m["pub_date"].get<std::string>();
    release.url = platform["url"].get<std::string>();
    release.signature = platform["signature"].get<std::string>();
    release.settings = settings;
    return std::optional<Release>(std::move(release));
}

std::optional<std::uint64_t> content_length(const http::Headers &headers) {
    auto value = http::header(headers, "Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (ec != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return n;
}

} // namespace

Result<Updater> Updater::build(const context::UpdaterSettings &settings, std::chrono::milliseconds timeout) {
    if (settings.endpoints.empty())
        return fail("the updater has no endpoint");
    if (settings.pubkey.empty())
        return fail("the updater has no public key");
    Settings built;
    built.endpoints = settings.endpoints;
    built.pubkey = settings.pubkey;
    built.require_signed_version = settings.require_signed_version;
    built.timeout = timeout;
    return Updater(std::move(built));
}

Result<std::optional<Release>> Updater::check(std::string_view current, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last_error = "no endpoint answered";
    for (const auto &endpoint : settings_.endpoints) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("deadline has elapsed");
        auto client = client_for(settings_, std::min(left, settings_.timeout), 1u << 20);
        http::Request request;
        request.url = endpoint;
        request.headers = {{"Accept", "application/json"}};
        auto reply = client.send(request);
        if (!reply) {
            if (reply.error().kind == http::Error::Kind::timeout)
                return fail("deadline has elapsed");
            last_error = describe(reply.error());
            continue;
        }
        if (reply->status == 204)
            return std::optional<Release>();
        if (reply->status < 200 || reply->status > 299) {
            last_error = "the update server answered " + std::to_string(reply->status);
            continue;
        }
        return read_manifest(reply->body, current, settings_);
    }
    return fail(last_error);
}

Result<std::string> download(const Release &release, const OnChunk &on_chunk) {
    auto client = client_for(release.settings, release.settings.timeout, MAX_PACKAGE);
    std::string bytes;
    std::optional<std::uint64_t> total;
    std::size_t announced = 0;
    auto announce = [&](bool all) {
        while (bytes.size() - announced >= CHUNK || (all && bytes.size() > announced)) {
            std::size_t n = std::min(CHUNK, bytes.size() - announced);
            announced += n;
            if (on_chunk)
                on_chunk(n, total);
        }
    };
    http::Request request;
    request.url = release.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.on_headers = [&](const http::Headers &headers) {
        total = content_length(headers);
        if (total && *total <= MAX_PACKAGE)
            bytes.reserve(*total);
    };
    long status = 0;
    request.on_body = [&](std::string_view piece) {
        bytes.append(piece);
        announce(false);
        return true;
    };
    auto reply = client.send(request);
    if (!reply)
        return fail(describe(reply.error()));
    status = reply->status;
    if (status < 200 || status > 299)
        return fail("the update server answered " + std::to_string(status) + " for the package");
    announce(true);
    LX_TRY_VOID(verify(bytes, release));
    return bytes;
}

Status verify(std::string_view bytes, const Release &release) {
    std::optional<std::string_view> version;
    if (release.settings.require_signed_version)
        version = release.version;
    LX_TRY(minisign::verify(bytes, release.signature, release.settings.pubkey, version));
    return {};
}

Result<std::filesystem::path> install(std::string_view bytes, const Release &release,
                                      const std::filesystem::path &bundle) {
    LX_TRY_VOID(verify(bytes, release));
    return installer::replace(bundle, bytes);
}

Result<std::filesystem::path> bundle_folder(const std::filesystem::path &executable) {
    if (auto folder = app_bundle::application_folder(executable))
        return *folder;
    auto folder = executable.parent_path();
    if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents")
        return fail("the executable is not inside an application bundle: " + executable.string());
    return folder.parent_path().parent_path();
}

} // namespace updater::plugin
