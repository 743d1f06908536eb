#pragma once
// The Helo workspace: Helo templates mirrored as project files. Each imported template has source
// files under "helo/templates/<connection>/" and a record under ".lanternix/helo/<connection>/"
// remembering the remote as it was when the files were last brought in line with it; uploads
// leave a state file under ".lanternix/helo/uploads/". Every path written comes from validated
// UUIDs and an ASCII name part, never from remote text, and remote content is only ever data.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "git/git.h"
#include "support/busy_keys.h"
#include "support/json.h"
#include "support/result.h"

namespace project {
class Workspace;
}
namespace fetch_history {
struct Mode;
}

namespace providers::helo {

namespace fs = std::filesystem;

// One Helo template as the provider returns it and as records keep it.
struct Template {
    std::string id; // lower-case hyphenated UUID
    std::string name;
    std::string subject;
    std::int64_t version = 0;
    std::optional<std::string> html;
    std::optional<std::string> mjml;
    std::optional<std::string> text;
    std::vector<std::string> channelIds; // lower-case hyphenated UUIDs
    bool operator==(const Template &) const = default;

    // The source files of the template under `stem`: the MJML body or else the HTML body, then
    // the text; empty bodies make no file.
    std::vector<std::pair<std::string, std::string>> files(std::string_view stem) const;
    // SHA-256 (64 lower-case hex digits) of the eight members as compact JSON in declaration order.
    std::string fingerprint() const;
};
// All eight members in declaration order, absent texts as null.
support::Json to_json(const Template &value);
// "id", "name", "subject", "version" required; other members ignored; the error says what is wrong.
Result<Template> template_from_json(const support::Json &value);

// What the project remembers about one imported or uploaded template.
struct Record {
    std::string connection;
    std::string remote;
    std::vector<std::string> paths;
    Template baseline;
    std::optional<std::string> source_stem;
    std::optional<std::string> source_path;
    bool operator==(const Record &) const = default;
};
// Members in declaration order; source_stem and source_path left out when none.
support::Json to_json(const Record &value);
Result<Record> record_from_json(const support::Json &value);
// The record file's text: two-space indentation, one final line feed.
std::string record_text(const Record &value);

// ---- The `action` argument of helo_templates

struct Records {};
struct Read {
    std::string resource;
};
struct Preview {
    std::string resource;
    std::string operation;
    std::string reviewed;
};
struct Import {
    std::string resource;
    std::optional<bool> commit;
    std::string reviewed;
};
struct Refresh {
    std::string resource;
    std::string reviewed;
    std::vector<std::string> revisions;
    bool keep_local = false;
    std::optional<bool> commit;
};
struct Review {
    std::optional<std::string> resource;
    std::string name;
    std::string subject;
    std::string path;
};
struct Upload {
    std::string path;
    std::optional<std::string> resource;
    std::string name;
    std::string subject;
    std::string revision;
    std::optional<std::string> reviewed;
};
using Action = std::variant<Records, Read, Preview, Import, Refresh, Review, Upload>;

// Reads the object tagged by "kind"; members a kind does not list are ignored. UUIDs in any
// usual text form come out lower-case hyphenated. The error is the reader's description.
Result<Action> read_action(const support::Json &value);

// ---- Gate, project check, busy set

// The build's feature keys for the action: "operation_disabled" or the registry's refusal.
Status require_with(const Action &action);
// The root text when the window shows exactly that project: "wrong_workspace".
Result<std::string> root_for(project::Workspace &workspace, std::string_view window, std::string_view root);

// Holds one key of the process-wide set of running operations until dropped.
class Operation {
public:
    // "operation_busy" when the key is held already.
    static Result<Operation> start(std::string key);

private:
    explicit Operation(support::BusyKeys::Held held) : held_(std::move(held)) {}
    support::BusyKeys::Held held_;
};

// ---- Records and files

// "invalid_source" for an unknown extension, "operation_disabled" for a format switched off.
Status require_format(std::string_view path);
// The template's body for a source of that path's format, none when it has none.
std::optional<std::string> source_content(const Template &value, std::string_view path);
// The record of `id` under `connection` (both lower-case hyphenated), checked against its name,
// the name rules and the project.
Result<Record> read_record(const fs::path &root, std::string_view connection, std::string_view id);
// The connection's records by baseline name.
Result<std::vector<Record>> records(const fs::path &root, std::string_view connection);
// One link per record path and per pending upload whose source is not a record path yet.
Result<std::vector<support::Json>> sync_links(const fs::path &root, std::string_view connection);

// ---- Import and refresh

struct RefreshChoice {
    std::vector<std::string> revisions;
    bool keep_local = false;
};

// The name part of a new stem, from the template name.
std::string name_part(std::string_view name);
// A write of `content` to `path`, expecting the file as it stands now (or no file).
Result<git::Edit> edit(const fs::path &root, std::string_view path, std::string content);
// A commit of the edits into the project's own repository (initialised when allowed): its id.
Result<std::string> commit(const fs::path &root, std::string_view message,
                           const std::vector<git::Edit> &edits);
// {"record", "commit"}; with a refresh choice the template's files are refreshed, else imported.
Result<support::Json> import_with_history(const fs::path &root, std::string_view connection,
                                          const Template &remote, std::string_view reviewed,
                                          const std::optional<RefreshChoice> &refresh,
                                          const fetch_history::Mode &mode);

// ---- Upload and preview

inline constexpr std::string_view PREPARE_MESSAGE = "Prepare Helo template upload";
inline constexpr std::string_view VERIFY_MESSAGE = "Verify Helo template upload";

struct PreparedUpload {
    std::string state_path;
    std::string content;
    std::string commit;
    std::string digest;
    support::Json payload;
};

// The request body of an upload of that source.
Result<support::Json> upload_payload(std::string_view path, std::string_view content, std::string_view name,
                                     std::string_view subject, const std::optional<Template> &baseline);
// Commits the source as it will be sent with a pending upload state file.
Result<PreparedUpload> prepare_upload(const fs::path &root, std::string_view connection,
                                      std::string_view path, std::string_view name, std::string_view subject,
                                      std::string_view revision, const std::optional<Template> &baseline);
// Verifies what Helo gives back against what was sent, then commits the verified state and the
// template's record: the verifying commit's id.
Result<std::string> finish_upload(const fs::path &root, std::string_view connection, std::string_view path,
                                  const std::optional<std::string> &expected, const PreparedUpload &prepared,
                                  const Template &fetched);
// The preview object of a remote template the user reviewed.
Result<support::Json> preview_value(const Template &value, std::string_view reviewed);

// ---- The command

// The body of helo_templates. Blocks on the provider and the repository: run it off the main
// thread.
Result<support::Json> run(std::string_view window, project::Workspace &workspace, std::string_view root,
                          std::string_view connection, const Action &action);

} // namespace providers::helo
