// The release manifest ("latest.json") and the order of versions that decides whether its release
// is offered.
#include "maintenance/update_plugin.h"
#include "support/json.h"

namespace updater::plugin {
namespace {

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

} // namespace updater::plugin
