// The update feed on arbitrary bytes: the release manifest read against a few current versions,
// and the detached signature it carries checked against a fixed key (the signature text is the
// manifest's, so it is outside input too).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "maintenance/minisign.h"
#include "maintenance/update_plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    // A minisign public key (the first test key of RFC 8032, id 0102030405060708).
    static constexpr std::string_view KEY =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDgwNzA2MDUwNDAzMDIwMQpSV1FCQWdNRUJRWUhDTmRhbUFH"
        "Q3NRcTMxVXYrMDhsa0J6b080WEx6MnFZakphOENHbWozQjFFYQo=";
    updater::plugin::Settings settings;
    settings.pubkey = KEY;
    for (auto current : {"0.0.1", "1.2.3-rc.9", "not a version"}) {
        auto release = updater::plugin::read_manifest(text, current, settings);
        if (release && *release) {
            const auto &offered = **release;
            (void)updater::minisign::verify("package", offered.signature, KEY, offered.version);
            (void)updater::minisign::verify(offered.version, offered.signature, KEY);
        }
    }
    // The signature reader on the bytes themselves, which need not come wrapped in a manifest.
    (void)updater::minisign::verify("package", text, KEY, "1.2.3");
    return 0;
}
