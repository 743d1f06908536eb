#pragma once
// The records of a draft push: the read-back view of a remote draft (Snapshot) with its
// fingerprint, and the push receipt kept on disk before every remote create or content upload, so
// that a push whose outcome is unknown is resumed, verified or reported, never sent again blindly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drafts/drafts.h"
#include "support/json.h"
#include "support/result.h"

namespace provider_drafts {

// Compact JSON with the members of every object in ascending byte order: what fingerprints hash.
std::string canonical(const support::Json &value);

// The read-back view of one remote draft.
struct Snapshot {
    std::string id;
    std::string name;
    std::optional<std::string> subject;
    std::optional<std::string> destination;
    std::string status;
    std::optional<std::string> html;
    std::string fingerprint;
    bool editable = false;
    bool testable = false;
    bool awaiting_content = false; // never sent to the interface
};
void to_json(support::Json &out, const Snapshot &snapshot);

// The draft a provider's replies describe: "wrong_destination", "unexpected_response" (another id,
// or a Kit template id that is no Kit id), or the snapshot.
Result<Snapshot> snapshot(const Provider &provider, std::string_view destination, std::string_view remote,
                          const support::Json &detail, const support::Json &content);

enum class Stage { creating, upload, verify, saved };
std::string_view stage_name(Stage stage);

struct Receipt {
    std::string id;         // lower-case hyphenated UUID; also the file name
    std::string connection; // lower-case hyphenated UUID of the draft account
    Provider provider;
    std::string destination;
    Source source;
    std::optional<std::string> remote;
    Stage stage = Stage::creating;
    std::optional<std::string> fingerprint;
    std::string content_digest;
    std::optional<std::uint64_t> retry_at; // seconds since the epoch
    bool created = false;
    bool include_head_css = false;
};
void to_json(support::Json &out, const Receipt &receipt);
// Strict on what it needs, lenient on what it does not know: "storage_unavailable" for anything
// that is not a receipt (detail is not reported).
Result<Receipt> receipt_from_json(std::string_view text);

// The digest of the content's written form {"html":...,"head_css":...}.
std::string digest(const Content &content);

// Receipts are capped when read: anything larger is not a receipt we wrote.
inline constexpr std::uint64_t RECEIPT_LIMIT = 1'048'576;

// The draft-provider folder joined with the digest of the project root's bytes.
std::filesystem::path receipt_dir(const std::filesystem::path &drafts, std::string_view root);
// The journals of this subsystem (receipts, library push plans) read whole up to `limit`: none
// when the file does not exist, "storage_unavailable" for any other failure (a larger file too).
Result<std::optional<std::string>> load_text(const std::filesystem::path &path, std::uint64_t limit);
// Atomic replace; "storage_unavailable" on failure.
Status save_text(const std::filesystem::path &path, std::string_view text);
// None when the file does not exist; "storage_unavailable" for any other failure.
Result<std::optional<Receipt>> load(const std::filesystem::path &path);
// Atomic replace; "storage_unavailable" on failure.
Status save(const std::filesystem::path &path, const Receipt &receipt);
// Every loadable receipt of the folder; unreadable entries are skipped, a missing folder is empty.
std::vector<Receipt> list(const std::filesystem::path &directory);

namespace testing {
// Called before every receipt save; an error stops the save (a crash between two steps).
void on_save(std::function<Status(const Receipt &)> hook);
} // namespace testing

namespace saved_library {
// The destination of a Kit broadcast read without one: its template id, or "account".
Result<std::string> kit_destination(const support::Json &broadcast);
} // namespace saved_library

} // namespace provider_drafts
