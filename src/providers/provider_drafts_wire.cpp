/*
 * Defines the four shared adapter records, each holding just its provider's registry id.
 */
#include "provider_drafts_wire.h"

namespace provider_drafts::wire {

const DraftAdapter INFLECTION{"inflection"};
const DraftAdapter KIT{"kit"};
const DraftAdapter BEEHIIV{"beehiiv"};
const DraftAdapter MAILCHIMP{"mailchimp"};

} // namespace provider_drafts::wire
