// The branch switch held to `git switch` on a copy of the same repository, over the everyday states
// a user's working tree is in: for each state of one path and each change the target branch makes
// there, the switch ends where git's ends, or refuses with HEAD, the index and every working file
// (untracked and ignored ones too) byte for byte as they were.
#include <gtest/gtest.h>

#include "everyday_states.h"
#include "git/commands.h"
#include "git/unrun_filters.h"

namespace switch_states_test {

namespace switch_states {

using namespace everyday;

struct Row {
    const Setting *setting;
    const UserState *state;
    const TargetChange *change;
};

// The trees of a change with the bystanders' files beside them.
Tree with(const Tree &own, const Tree &bystanders) {
    Tree out = bystanders;
    out.insert(own.begin(), own.end());
    return out;
}

std::optional<Entry> at(const Tree &tree, const std::string &path) {
    auto found = tree.find(path);
    return found == tree.end() ? std::nullopt : std::optional(found->second);
}

bool named(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The states of the shared table and those that stand against the target.
std::vector<const UserState *> states() {
    std::vector<const UserState *> out;
    for (const auto &state : user_states())
        out.push_back(&state);
    for (const auto &state : target_states())
        out.push_back(&state);
    return out;
}

// Every state against every change under the plain setting; under the others, the states and
// changes where a filter, a line-end rule or a mode setting decides what is on the disk, and line
// ends alone rewritten against every change that replaces or removes the file.
std::vector<Row> rows() {
    std::vector<Row> out;
    for (const auto &setting : settings()) {
        bool plain = setting.name == "plain";
        for (const auto &change : target_changes()) {
            bool modes = setting.name.starts_with("core.fileMode");
            bool usual = plain || named(change.name, {"changes it", "adds it"}) ||
                         (modes && change.name == "makes it executable");
            for (const UserState *state : states()) {
                bool line_ends = state->name == "line ends alone rewritten";
                if (!plain && !line_ends &&
                    !named(state->name, {"untouched", "an edit", "an edit equal to the target", "ignored",
                                         "made executable", "staged as the target"}))
                    continue;
                if (!usual && !(line_ends && change.name != "leaves it"))
                    continue;
                Place place{setting, change.path, at(change.base, change.path),
                            at(change.target, change.path)};
                if (state->fits(place))
                    out.push_back({&setting, state, &change});
            }
        }
    }
    return out;
}

} // namespace switch_states

// Where git's switch goes through, so does ours, to the same end; only a file git converts by a
// program or an encoding this app does not run may be refused instead, by name. Where git refuses,
// ours refuses too. Whatever the answer, nothing a link of the user's points at outside changes.
TEST(SwitchStates, EndsWhereGitSwitchEndsOrRefusesWithNothingChanged) {
    using namespace switch_states;
    auto table = rows();
    const std::string outside_before = outside().contents();
    Made made;
    run(table.size(), [&](std::size_t k, Pair &pair) {
        const auto &[setting, state, change] = table[k];
        SCOPED_TRACE(setting->name + " / " + state->name + " / the target " + change->name);
        Tree base = with(change->base, bystander_base()), target = with(change->target, bystander_target());
        made.copy(setting->name + " / " + change->name, pair.ours,
                  [&](const TempRepo &r) { make(r, *setting, base, target); });
        state->make(pair.ours, Place{*setting, change->path, at(change->base, change->path),
                                     at(change->target, change->path)});
        bystanders(pair.ours, *setting);
        pair.twin_up();
        auto before = standing(pair.ours);

        std::optional<std::string> refused;
        {
            auto repository = pair.ours.open();
            if (auto switched = git::checkout_branch(*repository, "target", false); !switched)
                refused = switched.error();
        }
        bool git_went_through = pair.twin.git_status_code({"switch", "-q", "target"}) == 0;
        bool unrun = converts_unrun(setting->name);
        expect_as_git(pair, before, refused, git_went_through,
                      [&](const std::string &error) { return unrun && git::is_unrun_filter_refusal(error); });
        EXPECT_EQ(outside().contents(), outside_before);
    });
}

} // namespace switch_states_test
