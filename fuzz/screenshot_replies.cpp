// The screenshot service's replies on arbitrary bytes: the input is one reply, read as the client
// catalogue (and a selection made against it from its own "clients" member), as hosted assets for
// the fingerprints it names under "asked", and as a run's screenshots for the clients it names;
// its text also goes through the text forms and the Retry-After reading.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "screenshots/lanternix_api.h"
#include "screenshots/runs.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    (void)lanternix_api::uuid_text(text);
    (void)lanternix_api::rfc3339_seconds(text);
    (void)lanternix_api::retry_after_seconds(text);
    auto reply = support::parse_json(text);
    if (!reply)
        return 0;
    namespace api = lanternix_api;
    const support::Json none;
    const support::Json *clients = api::member(*reply, "clients");
    (void)api::catalog(*reply);
    (void)api::selected_apps(clients ? *clients : none, *reply);
    (void)api::read_image_request(*reply);
    std::vector<std::string> asked{std::string(64, 'a')};
    if (const auto *listed = api::member(*reply, "asked"))
        if (auto fingerprints = api::fingerprint_list(*listed))
            asked = std::move(*fingerprints);
    (void)api::hosted_assets(*reply, asked);
    auto results = api::snapshot(*reply, "run", clients ? *clients : none, "oauth:ctx", 3,
                                 std::chrono::steady_clock::now());
    if (results) {
        (void)api::finished_status((*results)["screenshots"]);
        for (const auto &entry : (*results)["screenshots"])
            (void)api::screenshot_key(entry);
    }
    return 0;
}
