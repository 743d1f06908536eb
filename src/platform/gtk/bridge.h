#pragma once
// The page bridge of the desktop shell: the script that gives every page `window.lanternix`
// (invoke, listen, Channel) and the scripts with which the core reaches a page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace shell::bridge {

// Adds the bridge script, the window's own start scripts and the message handler with reply.
void install(WebKitUserContentManager *content, const char *handler, const std::vector<std::string> &scripts);

// Whether a page at `uri` is one of the application's own ("lanternix://localhost/...").
bool is_app_page(std::string_view uri);

// Scripts that hand an event or a channel message to the page's listeners.
std::string event_script(std::string_view event, const support::Json &payload);
std::string channel_script(std::uint32_t id, const support::Json &message);

} // namespace shell::bridge
