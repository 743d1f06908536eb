// The status of a plain repository without libgit2: its configuration, HEAD, branches, index and
// HEAD's trees all read by ourselves. libgit2's set-up costs a fresh process more than the whole
// status (Debian's build parses the system's certificate bundle inside it), and the status view is
// what the interface asks first. Wherever the repository has a form not modelled here exactly, the
// answer is none and the libgit2 path answers instead, with its own results and errors.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "git/config_files.h"
#include "git/objects.h"
#include "git/plain_repository.h"
#include "git/refs.h"
#include "git/status_engine.h"
#include "support/utf8.h"

namespace git {

std::optional<std::vector<StatusItem>> plain_items(Plain &plain, bool untracked, std::string *declined) {
    std::string root = plain.root.string();
    if (root.size() > 1 && root.ends_with('/'))
        root.pop_back();
    TreeLoader load = [&plain](const ObjectId &id) -> Result<TreeItems> {
        auto object = plain.objects.read(id);
        if (!object || object->type != ObjectType::Tree)
            return fail("tree not read");
        auto items = parse_tree(object->data);
        if (!items)
            return fail("tree not read");
        return std::move(*items);
    };
    bool unanswered = false;
    std::optional<Repository> opened; // only for content that goes through filters
    EngineRepository engine{
        root,
        plain.git_dir,
        plain.common_dir,
        plain.config,
        [&](const IndexData &index, std::vector<StatusItem> &items) -> Status {
            std::optional<ObjectId> head_tree;
            if (plain.refs.head) {
                auto commit = plain.objects.read(*plain.refs.head);
                if (!commit || commit->type != ObjectType::Commit)
                    return fail("commit not read");
                head_tree = commit_tree(commit->data);
                if (!head_tree)
                    return fail("commit not read");
            }
            return staged_changes(head_tree, load, index, items);
        },
        [&](const IndexData &attributes, const IndexEntry &entry) -> std::optional<ObjectId> {
            if (unanswered) // another road answers
                return std::nullopt;
            // End-of-line conversion and filters are libgit2's: set up only now, for such a file.
            if (!opened) {
                auto repo = repository(plain.root);
                // The end-of-line filter reads the index for the committed content's line ends:
                // libgit2 must see a split or sparse index's entries, or every filtered hash fails.
                if (!repo || !readable_index(**repo, attributes)) {
                    unanswered = true;
                    return std::nullopt;
                }
                opened = std::move(*repo);
            }
            // A partial clone's blob that the conversion needs: the roads through libgit2 say so.
            std::vector<git_oid> missing;
            auto id = filtered_blob(*opened->get(), root, entry, missing);
            unanswered = unanswered || !missing.empty();
            return id;
        },
        load,
        // An ignore file read from the index: our object reader reads a blob whole, whatever its
        // size, so libgit2's road answers, which asks the size first.
        [&](const ObjectId &, std::uint64_t) -> std::optional<std::string> {
            unanswered = true;
            return std::nullopt;
        },
        untracked,
    };
    auto items = engine_status(engine, declined);
    std::optional<std::string> reason;
    if (!items)
        reason = items.error(); // libgit2's road answers the same error, or its own
    else if (unanswered)
        reason = "filtered content or an ignore file read from the index, which libgit2 serves";
    else if (plain.config.doubtful())
        reason = "a configuration the plain road does not read as libgit2 does";
    else if (*items)
        return std::move(**items);
    if (reason && declined)
        *declined = std::move(*reason);
    return std::nullopt;
}

namespace {

// A configured text as the identity reads it: unset, valueless or not UTF-8 is "".
std::string identity_text(const ConfigFiles &config, const char *key) {
    auto text = config.text(key);
    return text && support::is_utf8(*text) ? std::move(*text) : std::string();
}

} // namespace

StatusView plain_view(Plain &plain, std::vector<StatusItem> items) {
    StatusView view;
    view.branch = plain.refs.branch;
    if (plain.refs.head)
        view.head = object_id_text(*plain.refs.head);
    view.files = view_files(std::move(items));
    view.branches = std::move(plain.refs.branches);
    view.name = identity_text(plain.config, "user.name");
    view.email = identity_text(plain.config, "user.email");
    return view;
}

} // namespace git
