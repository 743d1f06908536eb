/*
 * Connects a web page and the core in both directions. install puts a script into the page that
 * gives it window.lanternix, whose calls travel as JSON text through a WebKit message handler and
 * settle with its reply. The other way, event_script and channel_script build JavaScript text that
 * calls the hidden functions defined by that script, which pass the value on to the listeners or
 * the channel registered in the page.
 */
#include "platform/gtk/bridge.h"

#include <webkit2/webkit2.h>

#include "platform/shell.h"

namespace shell::bridge {

namespace {

// Runs before the page's own scripts in the top frame. A call goes to the core as JSON text and
// comes back as JSON text {"ok": value} or {"err": "text"}: WebKit turns a reply error into an
// Error object, and the interface expects to be rejected with the error string itself.
constexpr const char *BRIDGE = R"JS((() => {
  if (window.lanternix) return;
  const post = (text) => window.webkit.messageHandlers.lanternix.postMessage(text);
  const invoke = (cmd, args = {}) =>
    post(JSON.stringify({ cmd, args: args ?? {} })).then((text) => {
      const reply = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(reply, "err")) throw reply.err;
      return reply.ok;
    });
  const listeners = new Map();
  const listen = async (event, handler) => {
    const id = await invoke("plugin:event|listen", { event, target: { kind: "Any" } });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return () => {
      listeners.get(event)?.delete(id);
      return invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };
  const channels = new Map();
  let nextChannel = 1;
  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage ?? (() => {});
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }
  const hidden = (name, value) =>
    Object.defineProperty(window, name, { value, writable: false, enumerable: false, configurable: false });
  hidden("__lanternixEvent", (event, payload) => {
    for (const handler of [...(listeners.get(event)?.values() ?? [])]) {
      try { handler({ event, payload }); } catch (e) { console.error(e); }
    }
  });
  hidden("__lanternixChannel", (id, message) => {
    const channel = channels.get(id);
    if (channel) channel.onmessage(message);
  });
  hidden("lanternix", Object.freeze({ invoke, listen, Channel }));
})();)JS";

} // namespace

// The bridge posts to messageHandlers.lanternix, so `handler` has to be "lanternix" for its calls
// to arrive.
void install(WebKitUserContentManager *content, const char *handler,
             const std::vector<std::string> &scripts) {
    auto add = [content](const char *source, WebKitUserContentInjectedFrames frames) {
        auto *script = webkit_user_script_new(source, frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                              nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    add(BRIDGE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
    // These also run in subframes, where the bridge is not injected, so they cannot count on
    // window.lanternix there.
    for (const auto &source : scripts)
        add(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler, nullptr);
}

bool is_app_page(std::string_view uri) {
    // The slash ends the host name: with localhost as the host, localhost/a matches and
    // localhost2/a does not. The bare origin has no slash and needs its own comparison.
    const std::string origin = std::string(APP_ORIGIN) + "/";
    return uri.starts_with(origin) || uri == APP_ORIGIN;
}

// The name is dumped as JSON too, which quotes and escapes it for the script. The leading test
// makes the script do nothing on a page without the bridge.
std::string event_script(std::string_view event, const support::Json &payload) {
    return "window.__lanternixEvent&&window.__lanternixEvent(" +
           support::dump(support::Json(std::string(event))) + "," + support::dump(payload) + ")";
}

// The id is the number the page's Channel wrote after "__CHANNEL__:"; an id the page does not know
// is ignored there.
std::string channel_script(std::uint32_t id, const support::Json &message) {
    return "window.__lanternixChannel&&window.__lanternixChannel(" + std::to_string(id) + "," +
           support::dump(message) + ")";
}

} // namespace shell::bridge
