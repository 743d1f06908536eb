#pragma once
// Template migrations between providers: recognising a request in the chat, the gates and the
// choice of connections, the guard every step re-checks, the one-at-a-time slot, the chat turn that
// answers a request, and the conversion of merge tags between the providers' dialects.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cloud/connection_profiles.h"
#include "support/json.h"
#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}
namespace chat {
struct SendRequest;
struct ActiveTurns;
} // namespace chat

namespace providers::migration {

// A recognised request: where the templates come from, where they go, and the message as typed.
struct Intent {
    std::string source;
    std::string destination;
    std::string request;
    bool operator==(const Intent &) const = default;
};

// The request a chat message makes, or none (never an error). Messages over 4,000 bytes, without
// "templates" or "plantillas", asking a question, limiting the scope or naming other than exactly
// two providers are not requests.
std::optional<Intent> intent(std::string_view message);

// Byte position of the first occurrence of `word` in `text` that stands as a whole word (no letter
// or number of any script right before or after it), or none.
std::optional<std::size_t> word(std::string_view text, std::string_view word);

// The provider's display name ("Customer.io"); an unknown id itself.
std::string name(std::string_view provider);
// The Spanish text when `spanish`, else the English one.
std::string say(bool spanish, std::string_view english, std::string_view spanish_text);
// The sentence a user is shown for a migration error code.
std::string explanation(std::string_view code, bool spanish);

// The feature keys and provider rules of a migration from `source` to `destination`.
Status require_with(std::string_view source, std::string_view destination);

// The connections a migration can use in a scope folder: the allowed template connections
// {"id", "provider", "kind": "template", "name", "region"}, then the draft accounts
// {"id", "provider", "kind": "draft", "name"}.
Result<std::vector<support::Json>> accounts(const std::filesystem::path &folder);

// The chosen (source, destination) records, or the message to show instead (a provider without a
// connection, or several connections and no single one named in quotes).
std::variant<std::pair<support::Json, support::Json>, std::string>
select(const Intent &intent, const std::vector<support::Json> &records, std::string_view locale);

// What a running migration must keep true: the same account, the same project in the window, and
// both connections still there and allowed.
struct Guard {
    std::string window;
    project::Workspace *workspace = nullptr;
    connection_profiles::Scope scope;
    std::filesystem::path folder;
    std::string root;
    support::Json source;
    support::Json destination;

    // "lanternix_profile_changed", "chat_workspace_changed", "unknown_provider", the gates'
    // codes, the readers' errors, "connection_unavailable".
    Status check() const;
};

// The process-wide slot of the one migration that may run: "migration_busy" while it is taken.
class Running {
public:
    static Result<Running> acquire();
    Running(Running &&other) noexcept;
    Running &operator=(Running &&) = delete;
    Running(const Running &) = delete;
    ~Running();

private:
    Running() = default;
    bool held_ = true;
};

// The inputs of a migration turn as chat_send hands them over.
struct ChatInput {
    shell::App &app;
    project::Workspace &workspace;
    chat::ActiveTurns &turns;
    std::string_view window;
    const chat::SendRequest &request;
};

// The migration turn: none when the message is not a migration request (the ordinary turn goes
// on); otherwise the answer {"action": null, "edits": [], "message": ...} or the turn's error.
std::optional<Result<support::Json>> chat(const ChatInput &input);

// A text's merge tags rewritten into the destination's dialect, and the variable names it uses.
struct Converted {
    std::string text;
    std::vector<std::string> variables; // sorted, each once
};
inline constexpr std::size_t CONVERT_LIMIT = 2'000'000;
// "migration_template_too_large", "migration_unsupported_merge_tag" or
// "migration_unsubscribe_mapping_required"; nothing is half converted.
Result<Converted> convert(std::string_view text, std::string_view source, std::string_view destination);

// --- Sessions: one side of a running migration, every call bracketed by guard checks.

// One request of a session call; the path begins with "/".
struct Request {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<support::Json> body;
};

struct SessionApi;

class Session {
public:
    // A template connection (its stored key) or a draft account (its authorised client), between
    // two guard checks: "invalid_identifier", "unknown_provider", the gates' and readers' errors.
    static Result<Session> open(const std::filesystem::path &folder, const support::Json &record,
                                std::shared_ptr<const Guard> guard);
    // The reply JSON or a code. `sent` tells whether the opening guard check passed and the request
    // was handed to the network; `arrived` receives a reply that the closing guard check dropped,
    // so that a caller can still record what the provider did.
    Result<support::Json> call(const Request &request, std::optional<support::Json> *arrived = nullptr,
                               bool *sent = nullptr) const;
    const std::string &provider() const { return provider_; }

private:
    std::shared_ptr<const SessionApi> api_;
    std::shared_ptr<const Guard> guard_;
    std::string provider_;
};

// Every item of a draft account's listing at `path` under `key`: Mailchimp offset paging (100 per
// page, newest first) or page-number paging; at most 200 pages ("migration_limit").
Result<std::vector<support::Json>> pages(const Session &session, std::string_view path, std::string_view key,
                                         bool mailchimp);

// One page of a template listing: {"id", "name"} summaries and the cursor of the next page.
struct ListPage {
    std::vector<support::Json> items;
    std::optional<std::string> next;
};
Result<ListPage> list_page(std::string_view provider, const support::Json &reply,
                           const std::optional<std::string> &cursor);

// The path of the provider's template collection ("migration_publication_required" for beehiiv
// without a publication, "operation_disabled" for other draft providers).
Result<std::string> collection(std::string_view provider, const std::optional<std::string> &publication);

// The newest campaign sent from the template, or none.
const support::Json *campaign(const std::vector<support::Json> *campaigns, std::string_view template_id);

// The beehiiv publication the request names (or the account's only one); otherwise
// "migration_publication_required: " and the publications' names.
Result<std::string> publication(const Session &session, std::string_view request);
std::string publication_question(std::string_view error, bool spanish);

// --- Execution: listing, per-template archive and receipts, the report.

struct Template {
    std::string id;
    std::string name;
    std::string subject;
    std::string html;
    std::optional<std::string> text;
    std::optional<std::string> origin;
};
void to_json(support::Json &out, const Template &value);

struct Step {
    std::string phase;
    std::optional<std::string> template_name; // "template" in JSON
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool operator==(const Step &) const = default;
};
void to_json(support::Json &out, const Step &step);

struct Report {
    std::vector<std::string> issues; // at most ISSUE_LIMIT
    std::uint64_t listed = 0;
    std::uint64_t created = 0;
    std::uint64_t already_copied = 0;
    std::uint64_t needs_attention = 0;
    std::uint64_t remaining = 0;
};

inline constexpr std::size_t TEMPLATE_LIMIT = 2'000;
inline constexpr std::size_t CURSOR_LIMIT = 200;
inline constexpr std::uint64_t BYTE_BUDGET = 134'217'728;
inline constexpr std::size_t ISSUE_LIMIT = 30;

// What a create left behind, also when it failed: whether the request went out at all, and the
// new template's id when a reply named one (even one a closing guard check refused).
struct Created {
    bool sent = false;
    std::optional<std::string> remote;
};

// The remote operations of a run.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<ListPage> list(const std::optional<std::string> &cursor) = 0;
    // The template's detail object (null where the reply holds none).
    virtual Result<support::Json> fetch(std::string_view id) = 0;
    // The new template's id; none when the reply names none.
    virtual Result<std::optional<std::string>> create(const support::Json &payload, Created &created) = 0;
    // A Mailchimp campaign's content reply.
    virtual Result<support::Json> campaign_content(std::string_view campaign) = 0;
};

// The transport over the two sessions of a migration.
class Remote final : public Transport {
public:
    Remote(const Session &source, const Session &destination, std::optional<std::string> source_publication,
           std::optional<std::string> destination_publication)
        : source_(source), destination_(destination), source_publication_(std::move(source_publication)),
          destination_publication_(std::move(destination_publication)) {}
    Result<ListPage> list(const std::optional<std::string> &cursor) override;
    Result<support::Json> fetch(std::string_view id) override;
    Result<std::optional<std::string>> create(const support::Json &payload, Created &created) override;
    Result<support::Json> campaign_content(std::string_view campaign) override;

private:
    const Session &source_;
    const Session &destination_;
    std::optional<std::string> source_publication_;
    std::optional<std::string> destination_publication_;
};

// 1 to 128 ASCII letters, digits, "_" or "-".
bool safe_id(std::string_view id);

// The destination's create body for a converted template and its variables.
Result<support::Json> create_payload(const Template &converted, std::string_view destination,
                                     const std::vector<std::string> &variables);

struct Run {
    std::string source; // provider ids
    std::string destination;
    std::filesystem::path root;                            // the archive folder of this pair of connections
    std::optional<support::Json> sender;                   // {"id": ...} for a Brevo destination
    const std::vector<support::Json> *campaigns = nullptr; // a Mailchimp source's campaigns, newest first
    std::function<Status()> check;
    std::function<void(const Step &)> progress;
};

// Copies the source library: the report, or the error that stopped the run without one.
Result<Report> execute(Transport &transport, const Run &run);

// The answer text of a report.
std::string summary(const Report &report, std::string_view source, std::string_view destination,
                    bool spanish);

} // namespace providers::migration

namespace provider_drafts {
class Api;
// A draft account's call as a migration reads it: 429 "rate_limited", 202 "verification_pending",
// other 2xx the reply; 404, 409 and 412 "provider_rejected"; every other code of the client
// unchanged, so 5xx and time-outs stay "provider_unavailable" and "provider_timeout".
struct MigrationClient {
    static Result<support::Json> call(const Api &api, const providers::migration::Request &request);
};
} // namespace provider_drafts
