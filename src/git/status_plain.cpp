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

std::optional<std::vector<StatusItem>> plain_items(Plain &plain, bool untracked) {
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
            return filtered_blob(*opened->get(), root, entry);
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
    auto items = engine_status(engine);
    if (!items || !*items || unanswered || plain.config.doubtful())
        return std::nullopt;
    return std::move(**items);
}

namespace {

// A configured text as the identity reads it: unset, valueless or not UTF-8 is "".
std::string identity_text(const ConfigFiles &config, const char *key) {
    auto text = config.text(key);
    return text && support::is_utf8(*text) ? std::move(*text) : std::string();
}

struct Answer {
    Plain plain;
    std::vector<StatusItem> items;
};

// None when this path declines; an empty inner value when there is no repository.
std::optional<std::optional<Answer>> plain_answer(const fs::path &root) {
    std::optional<Plain> plain;
    switch (open_plain(root, plain, Layouts::Any)) {
    case Opened::NoRepository:
        return std::optional<Answer>{};
    case Opened::Declined:
        return std::nullopt;
    case Opened::Plain:
        break;
    }
    auto items = plain_items(*plain, true);
    if (!items)
        return std::nullopt;
    strip_marks(*items);
    return std::optional<std::optional<Answer>>(Answer{std::move(*plain), std::move(*items)});
}

} // namespace

std::optional<std::optional<StatusView>> plain_status(const fs::path &root) {
    auto answer = plain_answer(root);
    if (!answer)
        return std::nullopt;
    if (!*answer)
        return std::optional<std::optional<StatusView>>(std::in_place);
    Plain &plain = (*answer)->plain;
    StatusView view;
    view.branch = plain.refs.branch;
    if (plain.refs.head)
        view.head = object_id_text(*plain.refs.head);
    view.files = view_files(std::move((*answer)->items));
    view.branches = std::move(plain.refs.branches);
    view.name = identity_text(plain.config, "user.name");
    view.email = identity_text(plain.config, "user.email");
    return std::optional<std::optional<StatusView>>(std::move(view));
}

std::optional<std::optional<std::vector<StatusItem>>> plain_status_items(const fs::path &root) {
    auto answer = plain_answer(root);
    if (!answer)
        return std::nullopt;
    if (!*answer)
        return std::optional<std::optional<std::vector<StatusItem>>>(std::in_place);
    return std::optional<std::optional<std::vector<StatusItem>>>(std::move((*answer)->items));
}

} // namespace git
