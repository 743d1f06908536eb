#pragma once
// The menu bar as JSON, for tools and tests that look at the model a shell presents.
#include "platform/menu.h"
#include "support/json.h"

namespace shell {

// Own items {"id", "label", "enabled", "accelerator"}, submenus {"id", "title", "enabled",
// "items"}, standard items {"standard": "<what>", "title"} (a custom key adds "accelerator").
support::Json menu_to_json(const Menu &menu);
support::Json menu_item_to_json(const MenuItem &item);

} // namespace shell
