#include "maintenance/update_plugin.h"

#include <charconv>

#include "app/bundle.h"
#include "maintenance/minisign.h"
#include "maintenance/update_installer.h"
#include "platform/http_client.h"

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
