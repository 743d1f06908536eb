#pragma once
// The updater plug-in: where releases are announced and how a package is fetched, checked and put
// in place. The commands decide when; this decides how.
//
// The manifest "latest.json" at each endpoint reads
//   {"version": "1.2.3", "pub_date": "...", "platforms": {"linux-x86_64": {"url": ..., "signature": ...}}}
// where `signature` is the base64 of a minisign ".minisig" text. A release is offered only when its
// version parses and is newer than ours. Every request is HTTPS (redirects too, at most five), and
// every package is verified before anything keeps it, and again before anything installs it.
// All calls block: run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/configuration.h"
#include "support/result.h"

namespace updater::plugin {

inline constexpr std::string_view PLATFORM = "linux-x86_64";
inline constexpr std::uint64_t MAX_PACKAGE = 1ull << 30;

// What the plug-in was built with; a release keeps a copy, so its download and checks use the
// same key, time-out and scheme rule as the check that found it.
struct Settings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = true;
    std::chrono::milliseconds timeout{300'000}; // one request, body included
    std::vector<std::string> schemes{"https"};
};

struct Release {
    std::string version;
    std::string pub_date;
    std::string url;
    std::string signature; // base64 of the ".minisig" text
    Settings settings;
};

// Called with each piece's length and the announced size (none when the reply has no usable
// Content-Length).
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

class Updater {
public:
    // Fails when the settings name no endpoint or no key.
    static Result<Updater> build(const context::UpdaterSettings &settings, std::chrono::milliseconds timeout);

    // The newest release, none when the manifest offers nothing newer than `current`. Gives up
    // after `limit` in all ("deadline has elapsed").
    Result<std::optional<Release>> check(std::string_view current, std::chrono::milliseconds limit) const;

    const Settings &settings() const { return settings_; }

private:
    explicit Updater(Settings settings) : settings_(std::move(settings)) {}
    Settings settings_;
};

// The package bytes, verified. Pieces are handed to `on_chunk` in 16 KiB steps whatever the
// network's packet sizes, so progress is the same on every connection.
Result<std::string> download(const Release &release, const OnChunk &on_chunk);

// Checks `bytes` against the release's detached signature (and, when required, that the signature
// names the release's version).
Status verify(std::string_view bytes, const Release &release);

// Verifies once more, then replaces the bundle in place (installer::replace); answers where the
// old version now is.
Result<std::filesystem::path> install(std::string_view bytes, const Release &release,
                                      const std::filesystem::path &bundle);

// The release a manifest offers to a program at version `current`, none when it offers nothing
// newer; an error text when the manifest is not one.
Result<std::optional<Release>> read_manifest(std::string_view body, std::string_view current,
                                             const Settings &settings);

// Whether `a` takes precedence over `b` by semantic versioning: numbers first, then a release over
// its pre-releases, then the pre-release identifiers one by one (numeric ones as numbers).
bool newer(const context::SemanticVersion &a, const context::SemanticVersion &b);

// The installed application holding `executable`: the application folder install laid out, or
// the bundle (the path cut before its "Contents/MacOS" part).
Result<std::filesystem::path> bundle_folder(const std::filesystem::path &executable);

} // namespace updater::plugin
