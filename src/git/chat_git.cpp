// Assistant commits: the phrase tests, the saved preference and the commit of one reviewed file.
// Lock order: LOCK, then the window's project lock, then the reference locks of the import commit.
#include "git/chat_git.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "context/build_info.h"
#include "context/configuration.h"
#include "git/author.h"
#include "git/impl.h"
#include "platform/app_paths.h"
#include "platform/shell.h"
#include "support/unicode.h"
#include "support/guarded.h"
#include "support/json.h"
#include "support/text.h"

namespace chat_git {

namespace {

using build_info::enabled;

// Serialises the settings commands and assistant commits in the whole process.
support::Guarded<bool> LOCK;

// Matched as plain substrings of lowercased text, so entries must be lowercase. "don't" appears
// with the straight apostrophe and with U+2019, since the two are different bytes. A hit here
// refuses automatic commits as well as explicit ones.
constexpr std::array<std::string_view, 22> BLOCK_PHRASES{"don't commit",
                                                         "don\u2019t commit",
                                                         "do not commit",
                                                         "never commit",
                                                         "without committing",
                                                         "without a commit",
                                                         "don't make a commit",
                                                         "don\u2019t make a commit",
                                                         "do not make a commit",
                                                         "don't create a commit",
                                                         "do not create a commit",
                                                         "don't automatically commit",
                                                         "do not automatically commit",
                                                         "never create a commit",
                                                         "never make a commit",
                                                         "avoid committing",
                                                         "skip committing",
                                                         "no commit",
                                                         "no hagas un commit",
                                                         "no crees un commit",
                                                         "no hagas commit",
                                                         "sin commit"};
// Checked only by explicit_request: a message such as "Explain the fix and commit" contains " and
// commit", yet "explain" keeps it from counting as a request. These entries do not stop an
// automatic commit unless they are in BLOCK_PHRASES too.
constexpr std::array<std::string_view, 12> VETO_PHRASES{
    "don't commit",    "don\u2019t commit", "do not commit", "never commit", "without committing",
    "no hagas commit", "no crees",          "sin commit",    "explain",      "how to commit",
    "should i commit", "review the commit"};
// Tested only at the start of the trimmed message. The trailing space in "commit " keeps
// "committed yesterday" from passing as an order.
constexpr std::array<std::string_view, 8> REQUEST_PREFIXES{
    "commit ",           "git commit",        "please commit ", "can you commit ",
    "could you commit ", "would you commit ", "haz un commit",  "crea un commit"};
// Accepted anywhere in the message, so a request may follow other work: "Fix the typo and commit"
// matches " and commit".
constexpr std::array<std::string_view, 6> REQUEST_PHRASES{
    " and commit", " then commit", ", commit", "create a commit", "make a commit", "y haz un commit"};

template <size_t N> bool contains_any(std::string_view text, const std::array<std::string_view, N> &phrases) {
    for (auto phrase : phrases)
        if (text.find(phrase) != std::string_view::npos)
            return true;
    return false;
}

Result<fs::path> preference_path() {
    auto folder = platform::app_data_dir(context::IDENTIFIER);
    if (!folder)
        return fail("chat_git_settings");
    return *folder / PREFERENCE_FILE;
}

// Accepts an object with "automatic" or an array whose first element is the value. {} and [] give
// the default, false; [true] gives true; {"automatic": "yes"} is an error, because a value that is
// there must be a boolean.
Result<Preference> parse_preference(std::string_view text) {
    // With duplicate keys refused, {"automatic": false, "automatic": true} is an error instead of
    // one of the two silently winning.
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed)
        return fail("chat_git_settings");
    const auto &json = *parsed;
    // Stays null when the value is absent, which is told apart below from a value of the wrong
    // type.
    const nlohmann::ordered_json *value = nullptr;
    if (json.is_object()) {
        if (auto it = json.find("automatic"); it != json.end())
            value = &*it;
    } else if (json.is_array()) {
        if (!json.empty())
            value = &json[0];
    } else {
        return fail("chat_git_settings");
    }
    if (!value)
        return Preference{};
    if (!value->is_boolean())
        return fail("chat_git_settings");
    return Preference{value->get<bool>()};
}

// For "a/.git/config" the segments start at 0 and 2, and the dot at 2 gives true. A dot inside a
// name, as in "a/b.txt", does not count.
bool segment_begins_with_dot(std::string_view path) {
    size_t start = 0;
    // start may equal the size, for an empty path or one ending in a slash. That last segment is
    // empty, and the `end > start` test below keeps path[start] from being read past the end.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start && path[start] == '.')
            return true;
        start = end + 1;
    }
    return false;
}

// Whether HEAD's tree already holds exactly `content` at `path`; any failure on the way says no.
bool head_holds(git_repository &repo, std::string_view path, std::string_view content) {
    auto head = git::head_oid(repo);
    if (!head)
        return false;
    auto loaded = git::load_commit(repo, *head);
    if (!loaded)
        return false;
    git_tree_entry *raw = nullptr;
    // The copy supplies the terminating zero that the C call needs and a string_view does not
    // promise.
    if (git_tree_entry_bypath(&raw, loaded->tree.get(), std::string(path).c_str()) < 0)
        return false;
    git::TreeEntry entry(raw);
    // The path may name a folder or a gitlink in the tree; neither can hold file content.
    if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)
        return false;
    git_blob *raw_blob = nullptr;
    if (git_blob_lookup(&raw_blob, &repo, git_tree_entry_id(entry.get())) < 0)
        return false;
    git::Blob blob(raw_blob);
    // The raw blob is the stored bytes, with no line-ending or other filter applied, and its
    // explicit size lets content with zero bytes compare correctly.
    auto size = static_cast<size_t>(git_blob_rawsize(blob.get()));
    return size == content.size() &&
           std::string_view(static_cast<const char *>(git_blob_rawcontent(blob.get())), size) == content;
}

} // namespace

void to_json(nlohmann::ordered_json &json, const Preference &preference) {
    // The doubled braces matter: the inner pair starts with a string, so the library builds an
    // object, the form parse_preference reads back.
    json = nlohmann::ordered_json{{"automatic", preference.automatic}};
}

void to_json(nlohmann::ordered_json &json, const GitContext &context) {
    json = nlohmann::ordered_json::object();
    // A missing head is written as an explicit null, which context_from_json turns back into an
    // empty optional. Both branches are spelled as JSON values because the conditional needs one
    // common type.
    json["head"] = context.head ? nlohmann::ordered_json(*context.head) : nlohmann::ordered_json(nullptr);
    json["branch"] = context.branch;
}

Result<GitContext> context_from_json(const nlohmann::ordered_json &json) {
    // Shared by the array and object forms, so null means "no commit" in both and any other
    // non-string gives the same error.
    auto head_of = [](const nlohmann::ordered_json &value) -> Result<std::optional<std::string>> {
        if (value.is_null())
            return std::optional<std::string>{};
        if (!value.is_string())
            return fail("invalid type for `head`: expected a string");
        return std::optional(value.get<std::string>());
    };
    // The positional form must have exactly two elements, head then branch: [null,
    // "refs/heads/main"] is valid, while ["refs/heads/main"] fails with "invalid length 1".
    if (json.is_array()) {
        if (json.size() != 2)
            return fail("invalid length " + std::to_string(json.size()) + ", expected 2 values");
        if (!json[1].is_string())
            return fail("invalid type for `branch`: expected a string");
        return GitContext{LX_TRY(head_of(json[0])), json[1].get<std::string>()};
    }
    if (!json.is_object())
        return fail("invalid type: expected a git context object");
    auto branch = json.find("branch");
    if (branch == json.end())
        return fail("missing field `branch`");
    if (!branch->is_string())
        return fail("invalid type for `branch`: expected a string");
    GitContext context{std::nullopt, branch->get<std::string>()};
    if (auto head = json.find("head"); head != json.end())
        context.head = LX_TRY(head_of(*head));
    return context;
}

void to_json(nlohmann::ordered_json &json, const Committed &committed) {
    json = nlohmann::ordered_json::object();
    json["id"] = committed.id;
    json["document"] = committed.document;
}

Result<Preference> load() {
    if (!enabled("integrations.chat.workflow.gitCommits.automatic"))
        return Preference{};
    auto path = LX_TRY(preference_path());
    // The largest 64-bit value is passed as the bound, so in effect the file's size is not limited
    // here.
    auto text = project::bounded_read(path, std::numeric_limits<std::uint64_t>::max());
    if (!text) {
        std::error_code ec;
        // Only a file that does not exist counts as "never saved". symlink_status does not follow
        // links, so a link to a missing target is still something present and ends in the error
        // below, as does a status that cannot be read.
        if (fs::symlink_status(path, ec).type() == fs::file_type::not_found)
            return Preference{};
        return fail("chat_git_settings");
    }
    return parse_preference(*text);
}

Result<bool> automatic() {
    if (!enabled("integrations.chat.workflow.gitCommits.enabled"))
        return false;
    return LX_TRY(load()).automatic;
}

bool blocks_request(std::string_view text) {
    return contains_any(support::unicode_lower(text), BLOCK_PHRASES);
}

bool explicit_request(std::string_view text) {
    std::string lower = support::unicode_lower(text);
    // Refusals are tested before any request phrase, so a message holding both, such as "make a
    // commit, no, do not commit", is not a request.
    if (contains_any(lower, BLOCK_PHRASES) || contains_any(lower, VETO_PHRASES))
        return false;
    std::string_view trimmed = git::trim(lower);
    for (auto prefix : REQUEST_PREFIXES)
        if (trimmed.starts_with(prefix))
            return true;
    return contains_any(lower, REQUEST_PHRASES);
}

// The caller passes the saved preference as automatic_allowed; it counts only when `automatic` is
// true. An explicit commit is judged by the wording alone, and an automatic one needs no request
// phrase but is still stopped by a blocking one.
Status authorize(bool automatic, std::string_view request, bool automatic_allowed) {
    for (auto key : {"integrations.chat.workflow.gitCommits.enabled", "integrations.chat.enabled",
                     "integrations.chat.workflow.enabled", "git.enabled", "git.commits", "workspace.editing"})
        if (!enabled(key))
            return fail("chat_git_disabled");
    // Each mode has its own switch, so explicit commits can stay available while automatic ones
    // are off, and the reverse.
    if (!enabled(automatic ? "integrations.chat.workflow.gitCommits.automatic"
                           : "integrations.chat.workflow.gitCommits.explicit"))
        return fail("chat_git_disabled");
    // The limit counts bytes: 20,000 pass, 20,001 do not. Testing it first spares an oversized
    // message the lowercasing and searches.
    if (request.size() > REQUEST_LIMIT || blocks_request(request))
        return fail("chat_git_not_requested");
    if (automatic ? !automatic_allowed : !explicit_request(request))
        return fail("chat_git_not_requested");
    return {};
}

Result<std::optional<GitContext>> context(const fs::path &root) {
    auto repo = LX_TRY(git::optional_repository(root));
    if (!repo)
        return std::optional<GitContext>{};
    git_reference *raw = nullptr;
    int rc = git_reference_lookup(&raw, repo->get(), "HEAD");
    git::Reference head(raw);
    if (rc < 0)
        return fail(git::full_error_text(rc));
    GitContext context;
    git_reference *raw_resolved = nullptr;
    // On a branch with no commits yet, HEAD names a reference that does not exist, so resolving
    // fails and head stays empty. That is a valid state, not an error.
    if (git_reference_resolve(&raw_resolved, head.get()) == 0) {
        git::Reference resolved(raw_resolved);
        if (const git_oid *target = git_reference_target(resolved.get()))
            context.head = git::oid_text(*target);
    }
    // Read from the unresolved HEAD, so the branch name is known even before its first commit. A
    // detached HEAD is a direct reference and gives "HEAD".
    context.branch = git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC
                         ? std::string(git_reference_symbolic_target(head.get()))
                         : std::string("HEAD");
    return std::optional(std::move(context));
}

Result<std::optional<Committed>> commit(git_repository &repo, const fs::path &root, std::string_view path,
                                        const std::string &content, std::string_view revision,
                                        std::string_view message, const GitContext &expected) {
    auto now = LX_TRY(context(root));
    if (!now)
        return fail("chat_git_repository");
    // Head and branch must both match: moving to another branch at the same commit is refused too.
    if (*now != expected)
        return fail("chat_git_changed");
    if (content.size() > CONTENT_LIMIT || message.size() > MESSAGE_LIMIT || git::trim(message).empty() ||
        segment_begins_with_dot(path))
        return fail("chat_invalid_request");
    // Only the error matters here; the resolved value is dropped, and the read below starts again
    // from root and path.
    LX_TRY(project::resolve(root, path));
    auto document = LX_TRY(project::read(root, path));
    // Either match is enough. The same revision means the file is still the one reviewed; the same
    // content means it already holds the text to be committed, whatever its revision.
    if (document.revision != revision && document.content != content)
        return fail("chat_stale_patch");
    // An empty optional is success with nothing to commit. Returning here leaves the repair and
    // the identity lookup undone, so neither can fail a request that changes nothing.
    if (head_holds(repo, path, content))
        return std::optional<Committed>{};
    LX_TRY(git::repair_import(repo, root));
    auto identity = LX_TRY(git_author::identity(repo));
    if (git::trim(identity.name).empty() || git::trim(identity.email).empty())
        return fail("chat_git_identity");
    // Carries the revision just read, not the caller's: the two differ when the stale check passed
    // on equal content.
    std::vector<git::Edit> edits{{std::string(path), content, document.revision}};
    git::ExpectedContext context{expected.head, expected.branch};
    auto id = LX_TRY(git::commit_selected(repo, root, git::trim(message), identity.name, identity.email,
                                          edits, true, context));
    // Read again because the document from before the commit may hold older text and an older
    // revision.
    auto saved = LX_TRY(project::read(root, path));
    return std::optional(Committed{std::move(id), std::move(saved)});
}

Result<std::optional<Committed>> chat_commit_changes(std::string_view window, project::Workspace &workspace,
                                                     const std::string &root, std::string_view path,
                                                     const std::string &content, std::string_view revision,
                                                     std::string_view message, const GitContext &expected,
                                                     std::string_view request, bool automatic) {
    // Passing true leaves the preference out of this first check, so a disabled feature or a
    // refusing message ends the command before it waits for the lock or reads the file.
    LX_TRY_VOID(authorize(automatic, request, true));
    auto lock = LOCK.lock();
    if (!lock)
        return fail("chat_git_settings");
    // It serialises the preference's reads and writes with the commit and guards no value: an
    // exception from the commit ends this command alone.
    lock->spare();
    // Read while LOCK is held, so save_chat_git_settings cannot change the preference between the
    // second authorize and the end of the commit.
    auto preference = LX_TRY(load());
    LX_TRY_VOID(authorize(automatic, request, preference.automatic));
    // The guard lives until the function returns and so covers the whole commit. Taking it before
    // LOCK would reverse the lock order and could deadlock.
    auto guard = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(guard.root(), fs::path(root)));
    auto repo = LX_TRY(git::repository(selected));
    return commit(*repo, selected, path, content, revision, message, expected);
}

Result<Preference> chat_git_settings() {
    if (!enabled("integrations.chat.workflow.gitCommits.settings"))
        return fail("chat_git_disabled");
    auto lock = LOCK.lock();
    if (!lock)
        return fail("chat_git_settings");
    // While the automatic switch is off, load() gives false without reading, so the answer can
    // differ from what the file holds.
    return load();
}

Result<Preference> save_chat_git_settings(shell::App &app, bool automatic) {
    if (!enabled("integrations.chat.workflow.gitCommits.settings") ||
        !enabled("integrations.chat.workflow.gitCommits.automatic"))
        return fail("chat_git_disabled");
    auto lock = LOCK.lock();
    if (!lock)
        return fail("chat_git_settings");
    auto path = LX_TRY(preference_path());
    Preference preference{automatic};
    nlohmann::ordered_json json = preference;
    // The file is written before the event goes out, so a listener that asks for the settings
    // finds the new value. A failed write returns early and announces nothing; a failed event is
    // ignored, as the preference is already saved.
    LX_TRY_VOID(project::atomic_write(path, support::dump(json), true));
    (void)app.emit_all(PREFERENCE_EVENT, json);
    return preference;
}

} // namespace chat_git
