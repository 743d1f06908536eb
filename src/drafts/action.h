/*
 * Declares the records a parsed request turns into and links each of them to its wire name. A
 * request is one alternative of the outer Action; the section requests for Mailchimp form a second
 * variant, carried whole inside one of those alternatives. The position of an alternative is its
 * identity: kind() turns the variant's index back into text through KINDS, so the two lists have
 * to stay in step. The records hold plain values and check nothing themselves; ranges and
 * identifiers are tested by the code that acts on them.
 */
#pragma once
// The request of the draft commands (`provider_draft`, `provider_accounts`): one record tagged by
// "kind", read from an object or from its positional form (an array: the kind, then the fields in
// declaration order). Reading touches nothing outside the value and consults no feature key.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drafts/drafts.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts::mailchimp_sections {

// As the first alternative of the inner Action this is also its default value: a
// default-constructed request lists from offset 0.
struct List {
    std::uint32_t offset = 0;
};
struct Template {
    std::uint64_t template_id = 0;
};
struct Draft {
    std::uint64_t template_id = 0;
    std::string campaign;
};
// Differs from PushDraft in having no campaign and in carrying html. Since the positional form
// follows declaration order, moving a field here changes how such requests are read.
struct PushTemplate {
    std::uint64_t template_id = 0;
    std::string reviewed;
    std::string section;
    std::string content;
    std::string html;
};
struct PushDraft {
    std::uint64_t template_id = 0;
    std::string campaign;
    std::string reviewed;
    std::string reviewed_template;
    std::string section;
    std::string content;
};
// Tagged by "operation": a name or the variant's index.
using Action = std::variant<List, Template, Draft, PushTemplate, PushDraft>;
Result<Action> read_action(const support::Json &value);

} // namespace provider_drafts::mailchimp_sections

namespace provider_drafts {

namespace action {
struct MailchimpSections {
    std::string connection;
    mailchimp_sections::Action request;
};
struct Accounts {};
struct AuthOptions {};
struct ConnectOauth {
    std::string name;
};
struct Connect {
    Provider provider;
    std::string name;
    std::string region;
    std::string key;
};
struct Disconnect {
    std::string connection;
};
struct Destinations {
    std::string connection;
};
// The default page 0 is not a usable page: inflection_query accepts only 1 and above, so a request
// that leaves it at 0 fails with "invalid_identifier".
struct Browse {
    std::string connection;
    std::uint32_t page = 0;
    std::string search;
};
// No cursor means the first page. A cursor that is present but empty is refused, so the two are
// not interchangeable.
struct BrowseSaved {
    std::string connection;
    std::string destination;
    std::optional<std::string> cursor;
};
struct Source {
    std::string path;
    std::optional<std::string> commit;
};
struct Read {
    std::string connection;
    std::string destination;
    std::string remote;
};
// Names the provider as well as the connection; latest() compares it with the account's own
// provider and answers "invalid_connection" when they differ.
struct Latest {
    Provider provider;
    std::string connection;
    std::string destination;
};
struct Capture {
    std::string connection;
    std::string destination;
    std::string remote;
    std::string reviewed;
};
// The source field needs its qualified type: inside this namespace a bare Source would mean the
// action::Source record above, not the draft's source.
struct Create {
    std::string connection;
    std::string destination;
    std::string id;
    provider_drafts::Source source;
    Metadata metadata;
    Content content;
};
struct Update {
    std::string connection;
    std::string destination;
    std::string id;
    std::string remote;
    std::string reviewed;
    provider_drafts::Source source;
    Content content;
};
struct Resume {
    std::string id;
    Content content;
};
struct Receipts {
    std::string connection;
    std::string destination;
};
struct Test {
    std::string connection;
    std::string destination;
    std::string remote;
    std::string reviewed;
    std::vector<std::string> recipients;
};
} // namespace action

// UUID fields hold the lower-case hyphenated form whatever form the request used.
using Action =
    std::variant<action::MailchimpSections, action::Accounts, action::AuthOptions, action::ConnectOauth,
                 action::Connect, action::Disconnect, action::Destinations, action::Browse,
                 action::BrowseSaved, action::Source, action::Read, action::Latest, action::Capture,
                 action::Create, action::Update, action::Resume, action::Receipts, action::Test>;

// Must follow the order of the Action variant exactly; index 8, for example, is "browse_saved"
// here and action::BrowseSaved there. Nothing ties the 18 to the variant's size, so a new kind
// needs an entry at the same position in both lists and a larger count.
inline constexpr std::array<std::string_view, 18> KINDS = {"mailchimp_sections",
                                                           "accounts",
                                                           "auth_options",
                                                           "connect_oauth",
                                                           "connect",
                                                           "disconnect",
                                                           "destinations",
                                                           "browse",
                                                           "browse_saved",
                                                           "source",
                                                           "read",
                                                           "latest",
                                                           "capture",
                                                           "create",
                                                           "update",
                                                           "resume",
                                                           "receipts",
                                                           "test"};

// The reading message on failure (the command puts its argument prefix before it).
Result<Action> read_action(const support::Json &value);

// The view refers to a string literal, so it stays valid after the action is gone.
inline std::string_view kind(const Action &action) {
    return KINDS[action.index()];
}

} // namespace provider_drafts
