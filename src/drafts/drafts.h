#pragma once
// The draft providers (Mailchimp, beehiiv, Inflection.io, Kit): the small records a draft request
// carries, the shared checks of draft operations (identifiers, addresses, e-mail sources, the
// window's project) and the busy set that keeps two writes of one account and destination apart.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/busy_keys.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace provider_drafts::wire {
struct DraftAdapter;
}

namespace provider_drafts {

namespace fs = std::filesystem;

// An id or field of a provider reply as text: a string as it is, an integer of zero or more as
// its decimal digits; anything else (negative, fractional, boolean, null, array, object) is none.
std::optional<std::string> text(const support::Json &value);

// The member of an object, or null (also when the value is no object).
const support::Json &member(const support::Json &value, std::string_view key);

// Reads an optional string member into `into`: absent and null are none, a string is taken; false
// for any other value (the record holding it is unreadable).
bool optional_string(const support::Json &object, std::string_view key, std::optional<std::string> &into);

// A character below U+0020 or from U+007F to U+009F (the text is UTF-8).
bool has_control(std::string_view text);

// 1 to 128 ASCII letters, digits, "_" or "-": the text back, else "invalid_identifier".
Result<std::string> identifier(std::string_view text);

// An address a provider can take as a recipient or sender: at most 254 bytes, not blank, no
// control, space, quote, comma, semicolon or angle bracket, a local part before the first "@",
// and a domain with a ".", no further "@", not starting with "." and not ending the text with ".".
bool address(std::string_view text);

// The code a failed test send reports: codes that say nothing went out stay, any other becomes
// "test_send_unknown" (the message may have been sent).
std::string test_delivery_error(std::string_view code);

// A draft's metadata (only read from requests).
struct Metadata {
    std::string name;
    std::string subject;
    std::string sender;
    std::string reply_to;
    std::string from_email;
    std::string preview;
};

// A draft's HTML and the CSS of its document head.
struct Content {
    std::string html;
    std::optional<std::string> head_css;
    bool operator==(const Content &) const = default;
};
void to_json(support::Json &out, const Content &content);

// The project source a pushed content was taken from.
struct Source {
    std::string path;
    std::string commit;
    bool operator==(const Source &) const = default;
};
void to_json(support::Json &out, const Source &source);

// A draft provider, held by its registry id; only the four draft providers can be held.
class Provider {
public:
    // "unknown_provider" unless the registry defines exactly this id with the draft backend and its
    // adapter is a draft adapter. No feature key is consulted.
    static Result<Provider> from(std::string_view id);

    const std::string &id() const { return id_; }
    const wire::DraftAdapter &wire() const { return *wire_; }
    // The collection path of a destination: "invalid_identifier", or the adapter's own refusal.
    Result<std::string> collection(std::string_view destination) const;
    bool operator==(const Provider &other) const { return id_ == other.id_; }

private:
    std::string id_;
    const wire::DraftAdapter *wire_ = nullptr;
};

// Holds one key of the process-wide busy set for the life of an operation; dropping it frees the
// key. Nothing ever waits for a key: a second holder is refused at once.
class Operation {
public:
    // "provider_busy" when the key is held (or the set is unusable).
    static Result<Operation> start(std::string key);
    const std::string &key() const { return held_.key(); }

private:
    explicit Operation(support::BusyKeys::Held held) : held_(std::move(held)) {}
    support::BusyKeys::Held held_;
};

// The busy key of a draft push or test send: account UUID, ":", destination.
std::string busy_key(std::string_view account, std::string_view destination);

// The path is an HTML ("html", "htm") or MJML source whose format is on in this build.
bool email_path(std::string_view path);

// The window's project when it is `root` (component by component): "wrong_workspace" otherwise,
// or the workspace's own error. The lock is released before this returns.
Result<fs::path> root_for(std::string_view window, project::Workspace &workspace, std::string_view root);

// The request's content may be sent for `source`: an e-mail path, non-blank HTML of at most 2 MiB,
// head CSS of at most 2 MiB, and the file held by the named commit of the project's repository.
// Every failure is "invalid_source".
Status checked_source(const fs::path &root, const Source &source, const Content &content);

inline constexpr std::size_t HTML_LIMIT = 2'097'152;
inline constexpr std::size_t RECEIPT_SCAN = 4000;

// The links the project's draft library and draft receipts give, for accounts of the map (id ->
// account); `folder` is the profile's folder. Only reads.
Result<std::vector<support::Json>>
sync_links(const fs::path &folder, const fs::path &root,
           const std::map<std::string, support::Json, std::less<>> &accounts);

} // namespace provider_drafts
