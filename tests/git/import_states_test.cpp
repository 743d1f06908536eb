// The journaled import commit held to git on a copy of the same repository, over the everyday states
// a user's repository is in at the path it commits, with the bystanders' edit and new file beside
// it. While another program holds the index's lock, every row refuses, naming the lock, with HEAD,
// the index and every working file byte for byte as they were. Once the lock is gone, the import
// ends where git's own plumbing ends for the same commit (the content stored as given, the path's
// index entry replaced, the branch moved, the file written), or refuses as the import refuses a file
// it may not take, with everything standing.
#include <gtest/gtest.h>

#include "everyday_states.h"
#include "project/project.h"
#include "support/lock_texts.h"

namespace import_states {

using namespace everyday;

struct Row {
    const Setting *setting;
    const UserState *state;
    bool tracked;
};

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every state under the plain setting; under the others, a file left as committed and one staged
// and edited again, whose entries git compares through the filters, the line-end rules and the mode
// settings, and under a mode setting an executable bit git may not trust.
std::vector<Row> rows(const Tree &base) {
    std::vector<Row> out;
    for (const auto &setting : settings())
        for (const auto &state : user_states()) {
            const bool modes = setting.name.starts_with("core.fileMode");
            if (setting.name != "plain" &&
                !named(state.name, {"untouched", "a staged edit, then a working edit"}) &&
                !(modes && state.name == "made executable"))
                continue;
            for (bool tracked : {true, false}) {
                Place place{setting, "", tracked ? std::optional<Entry>(base.at("page.html")) : std::nullopt,
                            std::nullopt};
                if (state.fits(place))
                    out.push_back({&setting, &state, tracked});
            }
        }
    return out;
}

// The refusals of the import for a file it may not take: one that is not where the edit expects it
// (gone from the disk while committed), one it cannot read as text.
bool refusal_allowed(const std::string &refusal) {
    return refusal == "The import would replace an existing file" || refusal == "Source must be UTF-8";
}

// git's plumbing making the same commit on the twin: the content stored as it is, the path's entry
// in the index replaced by it with the mode the path has in HEAD (100644 for a new path), the
// index's tree committed on HEAD (the index differs from HEAD only at the path), the branch moved
// and the file written.
void commit_as_git(const TempRepo &twin, const std::string &path, const std::string &content) {
    const auto held = twin / ".git/import-content";
    { std::ofstream(held, std::ios::binary) << content; }
    std::string blob = twin.git({"hash-object", "-w", "--no-filters", held.string()});
    fs::remove(held);
    blob.pop_back();
    std::string listed = twin.git({"ls-tree", "HEAD", "--", path});
    std::string mode = listed.empty() ? "100644" : listed.substr(0, 6);
    twin.git({"update-index", "--add", "--cacheinfo", mode + "," + blob + "," + path});
    std::string tree = twin.git({"write-tree"});
    tree.pop_back();
    std::string head = twin.head();
    std::string commit = twin.git({"commit-tree", tree, "-p", head, "-m", "Import"});
    commit.pop_back();
    twin.git({"update-ref", "-m", "Import", "refs/heads/main", commit, head});
    if (fs::is_symlink(twin / path))
        fs::remove(twin / path);
    std::ofstream(twin / path, std::ios::binary | std::ios::trunc) << content;
}

} // namespace import_states

TEST(ImportStates, RefusesWhileTheIndexIsLockedThenEndsWhereGitEnds) {
    using namespace import_states;
    const Tree base = [] {
        Tree tree = bystander_base();
        tree["page.html"] = {"page\n"};
        return tree;
    }();
    const auto table = rows(base);
    const std::string content = "imported\n";
    Made made;
    run(table.size(), [&](std::size_t k, Pair &pair) {
        const Row &row = table[k];
        const std::string path = row.tracked ? "page.html" : "new.html";
        SCOPED_TRACE(row.setting->name + " / " + row.state->name + " / " + path);
        made.copy(row.setting->name, pair.ours, [&](const TempRepo &r) { make(r, *row.setting, base); });
        Place place{*row.setting, path, row.tracked ? std::optional<Entry>(base.at(path)) : std::nullopt,
                    std::nullopt};
        row.state->make(pair.ours, place);
        bystanders(pair.ours, *row.setting);
        pair.twin_up();

        // The edit as the user reviewed it: the file as it stands, or none where nothing stands.
        std::optional<std::string> expected;
        if (fs::exists(fs::symlink_status(pair.ours / path)))
            expected = project::digest(pair.ours.read(path));
        auto import = [&] {
            auto opened = pair.ours.open();
            return git::commit_selected(*opened, pair.ours.root(), "Import", "Ada", "ada@example.com",
                                        {{path, content, expected}}, true);
        };

        const auto lock = fs::canonical(pair.ours.root()) / ".git/index.lock";
        { std::ofstream(lock) << "held"; }
        const auto locked = standing(pair.ours);
        auto refused = import();
        EXPECT_EQ(refused, Result<std::string>(fail(lock_texts::index_locked(lock.string()))));
        EXPECT_TRUE(standing(pair.ours) == locked) << "refused but changed the repository";
        fs::remove(lock);

        const auto before = standing(pair.ours);
        auto done = import();
        if (done)
            commit_as_git(pair.twin, path, content);
        expect_as_git(pair, before, done ? std::nullopt : std::optional(done.error()), true, refusal_allowed);
    });
}
