#pragma once
// Reading one remote template (with the write actions it allows) and writing reviewed HTML back
// to it, proven by a read-back; the small per-template receipt that records whether a verified
// write left a draft the app may publish. Remote HTML is data here: it is hashed, compared and
// handed back, never parsed, rendered or written into the project.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "providers/providers.h"
#include "providers/connections.h"
#include "providers/requests.h"
#include "providers/wire.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace providers {

// What the app last wrote to one remote template of one connection.
struct Receipt {
    std::string fingerprint;
    std::string html_digest;
    bool can_publish = false;
    bool operator==(const Receipt &) const = default;
};

// A receipt is about 200 bytes; anything much larger is not one.
inline constexpr std::uint64_t RECEIPT_LIMIT = 65'536;
inline constexpr std::size_t HTML_LIMIT = 2'097'152;

// <folder>/writeback/<sha256 of connection id, NUL, resource id>.
std::filesystem::path receipt_path(const std::filesystem::path &folder, std::string_view connection,
                                   std::string_view resource);
// The three members in any order, others ignored; none for anything else.
std::optional<Receipt> parse_receipt(std::string_view text);
// None for a missing, unreadable, oversized or malformed file; never an error.
std::optional<Receipt> read_receipt(const std::filesystem::path &folder, std::string_view connection,
                                    std::string_view resource);
// {"fingerprint":…,"html_digest":…,"can_publish":…}, compact, no final line feed.
std::string receipt_text(const Receipt &receipt);

// HTML Customer.io can publish as it is: none of "<x-", "{% include", "{% render", "var(--",
// "data-cio" in an ASCII-lower-cased copy.
bool standalone_html(std::string_view html);
// The provider's update request: "unknown_provider", "operation_disabled".
Result<wire::Update> update(std::string_view provider, std::string_view resource, std::string_view html);

// The adapter's snapshot of a detail reply: "unknown_provider", "operation_disabled".
Result<Snapshot> snapshot(std::string_view provider, const support::Json &reply);
// A digest is given, the snapshot has HTML, and its SHA-256 is that digest.
bool matches_brevo_source(const Snapshot &snapshot, const std::optional<std::string> &digest);
// One remote template, guarded by the context for `operation` around every request; for Brevo the
// "update" action comes from the receipt digest or the rich-text editor listing. Blocks.
Result<Snapshot> fetch(std::string_view operation, const Connection &connection, const std::string &key,
                       std::string_view resource, const std::optional<std::string> &digest,
                       const requests::RequestContext &context);

// Commands. Both block on the provider: run them from the blocking pool.
Result<Snapshot> provider_read(std::string_view window, project::Workspace &workspace,
                               std::string_view connection, std::string_view resource);
Result<Snapshot> provider_write(std::string_view window, project::Workspace &workspace,
                                std::string_view connection, std::string_view resource,
                                std::string_view reviewed, std::string_view html, std::string_view action,
                                bool workflow_verified);

} // namespace providers
