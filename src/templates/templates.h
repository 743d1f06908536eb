#pragma once
// Template creation from a committed project source. Every attempt is tracked by a record file
// written before the provider is asked, so an interrupted or uncertain create is reported and never
// becomes a silent duplicate; a created template is proven by reading it back.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "providers/providers.h"
#include "providers/connections.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}

namespace providers::templates {

namespace fs = std::filesystem;

// What a new remote template is called, its subject and, where the provider asks for one, the
// numeric id of its sender.
struct Metadata {
    std::string name;
    std::string subject;
    std::optional<std::uint64_t> sender;
};

struct Source {
    std::string path;
    std::string commit;
    bool operator==(const Source &) const = default;
};

struct Proposal {
    std::string id; // lower-case hyphenated UUID
    std::string connection;
    Source source;
    Metadata metadata;
    std::string html;
};
// Compact JSON {id, connection, source {path, commit}, metadata {name, subject, sender}, html}: the
// text whose digest identifies the proposal.
std::string proposal_text(const Proposal &proposal);

struct Record {
    std::string id;
    std::string connection;
    std::string provider;
    Source source;
    std::string name;
    std::string subject;
    std::string digest;
    std::string html_digest;
    std::optional<std::string> remote;
    std::optional<std::string> fingerprint;
    std::string stage; // "creating", "verify", "saved", "abandoned"
    bool operator==(const Record &) const = default;
};
void to_json(support::Json &out, const Record &record);
// Strict: required keys, types, a two-key source, nothing after the object; others ignored.
Result<Record> parse_record(std::string_view text);

struct Review {
    Proposal proposal;
};
struct Create {
    Proposal proposal;
};
struct Verify {
    std::string connection;
    std::string id;
};
struct Receipts {
    std::string connection;
};
struct Senders {
    std::string connection;
};
struct AllowRetry {
    std::string connection;
    std::string id;
    bool confirmed = false;
};
using Action = std::variant<Review, Create, Verify, Receipts, Senders, AllowRetry>;

inline constexpr std::size_t RECORD_LIMIT = 2000;
inline constexpr std::uint64_t RECORD_FILE_LIMIT = 65'536;

// The window's project when it is `root`: "Open a project first", "The active project changed".
Result<fs::path> root_for(project::Workspace &workspace, std::string_view window, std::string_view root);
// <folder>/template-creations/<sha256 of the root path>.
fs::path directory(const fs::path &folder, const fs::path &root);
// None for a missing file; "storage_unavailable" for anything unreadable (over 64 KiB included).
Result<std::optional<Record>> read_record(const fs::path &path);
Status save_record(const fs::path &path, const Record &record);
// The records of the folder. Only UUID-named entries count (leftover temporary files of atomic
// writes are skipped uncounted); 2001 records give "library_full".
Result<std::vector<Record>> records(const fs::path &folder);
// One sync link per live record of the project; empty while creation in the workspace is off.
Result<std::vector<support::Json>> links(const fs::path &folder, const fs::path &root);

// The reviewed source is committed at `commit` and the working copy still equals it.
Status checked_source(const fs::path &root, const Source &source);
// The create body after the name, subject, sender and size checks of the provider.
Result<support::Json> payload(std::string_view provider, const Metadata &metadata, std::string_view html);
Result<support::Json> create_body(std::string_view provider, const Metadata &metadata, std::string_view html,
                                  std::optional<std::string_view> text,
                                  const std::set<std::string> &variables);
Result<std::string> created_id(std::string_view provider, const support::Json &reply);
// "creating" without a remote id and confirmed: "abandoned"; anything else "review_again".
Status allow_retry(Record &record, bool confirmed);
Result<std::vector<support::Json>> sender_choices(const support::Json &reply);

class Transport {
public:
    virtual ~Transport() = default;
    virtual Result<Snapshot> read(const std::string &remote) = 0;
    virtual Result<std::string> create(const support::Json &body) = 0;
};

class Network final : public Transport {
public:
    Network(Connection connection, std::string key)
        : connection_(std::move(connection)), key_(std::move(key)) {}
    Result<Snapshot> read(const std::string &remote) override;
    Result<std::string> create(const support::Json &body) override;

private:
    Connection connection_;
    std::string key_;
};

using Check = std::function<Status()>;

// {state, receipt[, snapshot]}: "verified" (record saved at "saved"), "verification_failed",
// "creation_unknown" (no remote id yet).
Result<support::Json> verify(Transport &transport, const Record &record, const fs::path &path,
                             const Check &check);
// The record saved at "creating" before the one create call; a refused create removes it, an
// uncertain one keeps it and answers "creation_unknown"; a repeated proposal verifies instead.
Result<support::Json> execute(Transport &transport, const Proposal &proposal, const fs::path &path,
                              const Connection &connection, const Check &check);

// The command; blocks on the provider.
Result<support::Json> provider_template(std::string_view window, project::Workspace &workspace,
                                        std::string_view root, const Action &action);

} // namespace providers::templates
