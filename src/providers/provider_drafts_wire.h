#pragma once
// The draft backends' wire records, one per draft provider. The provider adapters only point to
// them; what a draft call sends and reads is built on top of these by the draft providers.
#include <string_view>

namespace provider_drafts::wire {

struct DraftAdapter {
    std::string_view provider; // registry id
};

extern const DraftAdapter INFLECTION;
extern const DraftAdapter KIT;
extern const DraftAdapter BEEHIIV;
extern const DraftAdapter MAILCHIMP;

} // namespace provider_drafts::wire
