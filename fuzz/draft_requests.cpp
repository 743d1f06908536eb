// The draft providers' readers of outside input: the request of provider_draft (and its section
// requests), a receipt file, and a provider's reply turned into a draft snapshot or a destination
// page, from arbitrary bytes. None may crash, and a receipt that loads must read back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drafts/action.h"
#include "drafts/records.h"
#include "drafts/wire.h"
#include "support/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    if (auto receipt = provider_drafts::receipt_from_json(text)) {
        auto again = provider_drafts::receipt_from_json(support::dump(support::Json(*receipt)));
        if (!again || support::dump(support::Json(*again)) != support::dump(support::Json(*receipt)))
            __builtin_trap();
    }
    auto value = support::parse_json(text);
    if (!value)
        return 0;
    (void)provider_drafts::read_action(*value);
    (void)provider_drafts::mailchimp_sections::read_action(*value);
    for (auto id : {"mailchimp", "beehiiv", "inflection", "kit"}) {
        auto provider = *provider_drafts::Provider::from(id);
        for (auto destination : {"", "l1", "pub_1", "5", "account"})
            (void)provider_drafts::snapshot(provider, destination, "1", *value, *value);
        (void)provider_drafts::destination_page(provider, 1, *value);
    }
    (void)provider_drafts::kit_template_page(*value);
    return 0;
}
