/*
 * Finds a release, fetches its package, checks it against its minisign signature and hands it to
 * the installer. Updater::build turns the configured endpoints and key into a Settings, which
 * check passes on inside the Release it returns; download, verify and install then need nothing
 * but that Release. A package passes through verify twice, once before download returns it and
 * once before install touches the bundle, because the caller holds the bytes in between.
 */
#include "maintenance/update_plugin.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <unistd.h>

#include "app/bundle.h"
#include "maintenance/minisign.h"
#include "maintenance/update_installer.h"
#include "maintenance/updater_testing.h"
#include "platform/http_client.h"
#include "support/fd_io.h"

namespace updater::plugin {
namespace {

namespace http = platform::http_client;
constexpr std::size_t CHUNK = 16 * 1024;
constexpr long MAX_REDIRECTS = 5;

// Both check and download build their client here, so the manifest and the package come under the
// same scheme list and redirect cap. Only the time-out and the largest accepted body differ
// between them.
http::Client client_for(const Settings &settings, std::chrono::milliseconds timeout, std::size_t max_body) {
    http::Options options;
    options.timeout = timeout;
    options.max_body = max_body;
    options.follow_redirects = true;
    options.max_redirects = MAX_REDIRECTS;
    options.schemes = settings.schemes;
    return http::Client(options);
}

// A transport time-out gets the same words that check uses when its own deadline runs out, so a
// caller sees one text for both.
std::string describe(const http::Error &error) {
    if (error.kind == http::Error::Kind::timeout)
        return "deadline has elapsed";
    if (error.kind == http::Error::Kind::too_large)
        return "the package is larger than 1 GiB";
    return error.message;
}

// The whole value must be one decimal number that fits 64 bits: "1024" gives 1024, while "12x",
// "-5" or an overflowing number gives none. The result only feeds the progress reports and never
// bounds the read.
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

// A file in the temporary folder that no name reaches, gone when closed: what a killed process was
// receiving leaves nothing behind.
Result<support::Descriptor> unnamed_file() {
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    if (error)
        return fail(error.message());
    support::Descriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.valid())
        return file;
    // These three codes are taken to mean that unnamed files are not supported here and lead to
    // the named file below; any other, such as EACCES, ends the call with its text.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(support::os_error(errno));
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / "lanternix-update-XXXXXX").string();
    // mkostemp writes the letters it chose into `name`, so the unlink that follows removes the
    // very file it made. A process killed between the two leaves a name that remove_leftovers
    // looks for.
    support::Descriptor named(::mkostemp(name.data(), O_CLOEXEC));
    if (!named.valid())
        return fail(support::os_error(errno));
    ::unlink(name.c_str());
    return named;
}

} // namespace

Result<Updater> Updater::build(const context::UpdaterSettings &settings, std::chrono::milliseconds timeout) {
    if (settings.endpoints.empty())
        return fail("the updater has no endpoint");
    if (settings.pubkey.empty())
        return fail("the updater has no public key");
    // The schemes are not set here, so they keep the default of Settings, which is https alone.
    Settings built;
    built.endpoints = settings.endpoints;
    built.pubkey = settings.pubkey;
    built.require_signed_version = settings.require_signed_version;
    built.timeout = timeout;
    return Updater(std::move(built));
}

// Endpoints are tried in order. A failed request or a status outside 2xx moves on to the next one,
// but the first 2xx answer decides, even when its manifest is malformed or offers nothing newer.
// When none decides, the error of the last one tried is returned.
Result<std::optional<Release>> Updater::check(std::string_view current, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last_error = "no endpoint answered";
    for (const auto &endpoint : settings_.endpoints) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return fail("deadline has elapsed");
        // One request may use no more than what is left of the overall limit: with a limit of 10 s
        // and 4 s spent, the next gets at most 6 s. A manifest may be at most 1 MiB.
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
        // Must come before the range test: 204 lies within 2xx, and its empty body would fail as a
        // manifest.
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
    const std::uint64_t limit = testing::package_limit();
    auto client = client_for(release.settings, release.settings.timeout, limit);
    // The body goes to a file of no name as it arrives and is read back in one piece once it is
    // whole: a body without a length, collected in memory, would double its buffer past the cap
    // before the cap refused it.
    auto spool = LX_TRY(unnamed_file());
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    std::uint64_t announced = 0;
    // Cuts what has arrived into steps of CHUNK. For 40000 bytes in all, the calls with false hand
    // on 16384 twice and the last call, with true, hands on the remaining 7232. A size that is an
    // exact multiple of CHUNK gets no empty last step.
    auto announce = [&](bool all) {
        while (received - announced >= CHUNK || (all && received > announced)) {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, received - announced));
            announced += n;
            if (on_chunk)
                on_chunk(n, total);
        }
    };
    http::Request request;
    request.url = release.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.on_headers = [&](const http::Headers &headers) { total = content_length(headers); };
    std::string spool_error;
    // Returning false stops the transfer. The cause is kept in spool_error, since the client's own
    // error would not tell that the disk was at fault.
    request.on_body = [&](std::string_view piece) {
        if (auto written = support::write_all(spool.get(), piece); !written) {
            spool_error = written.error();
            return false;
        }
        received += piece.size();
        announce(false);
        return true;
    };
    auto reply = client.send(request);
    if (!reply)
        return fail(spool_error.empty() ? describe(reply.error()) : spool_error);
    const long status = reply->status;
    if (status < 200 || status > 299)
        return fail("the update server answered " + std::to_string(status) + " for the package");
    announce(true);
    // Writing left the file offset at the end, so a read without this would find nothing.
    if (::lseek(spool.get(), 0, SEEK_SET) != 0)
        return fail(support::os_error(errno));
    std::string bytes = LX_TRY(support::read_bounded(spool.get(), received, limit));
    LX_TRY_VOID(verify(bytes, release));
    return bytes;
}

Status verify(std::string_view bytes, const Release &release) {
    // Stays empty unless the settings require a signed version. It is a view into `release`, which
    // outlives the call.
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

// An application folder recognised by app_bundle wins. Otherwise the path must have the bundle
// layout: "/opt/X.app/Contents/MacOS/x" gives "/opt/X.app", and a path without those two folders
// is an error.
Result<std::filesystem::path> bundle_folder(const std::filesystem::path &executable) {
    if (auto folder = app_bundle::application_folder(executable))
        return *folder;
    auto folder = executable.parent_path();
    if (folder.filename() != "MacOS" || folder.parent_path().filename() != "Contents")
        return fail("the executable is not inside an application bundle: " + executable.string());
    return folder.parent_path().parent_path();
}

} // namespace updater::plugin
