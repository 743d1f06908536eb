/*
 * Tests the lifecycle state by itself, without an app or windows. A quit begins with a set of
 * labels to ask, collects one answer from each and becomes ready when none is owed; cancelling
 * clears it. Separately, the object records which windows are ready and holds back one menu event
 * until the main window can take it.
 */
#include <gtest/gtest.h>

#include "menus/project_menu.h"

using project_menu::WorkspaceLifecycle;
using Labels = std::set<std::string>;

TEST(WorkspaceLifecycle, QuitStateMachine) {
    WorkspaceLifecycle l;
    EXPECT_FALSE(l.quitting());
    EXPECT_FALSE(l.answer("a")); // no quit under way: nothing happens
    // The result holds the labels to ask, or nothing when a quit is already under way.
    auto asked = l.begin_quit({"a", "b"});
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, (Labels{"a", "b"}));
    EXPECT_TRUE(l.quitting());
    EXPECT_FALSE(l.quit_ready());
    EXPECT_FALSE(l.begin_quit({"c"})); // a second request does nothing
    EXPECT_FALSE(l.answer("c"));       // never asked
    EXPECT_FALSE(l.answer("a"));
    EXPECT_FALSE(l.answer("a")); // the same answer twice counts once
    EXPECT_FALSE(l.owes_answer("a"));
    EXPECT_TRUE(l.owes_answer("b"));
    EXPECT_TRUE(l.answer("b")); // the last answer ends the quit, once
    EXPECT_TRUE(l.quit_ready());
    // Being ready does not end the quitting state; here only cancel does, which is why another
    // quit is still refused.
    EXPECT_TRUE(l.quitting());
    EXPECT_FALSE(l.begin_quit({"a"})); // finishing: still no second quit
    EXPECT_TRUE(l.cancel());
    EXPECT_FALSE(l.quitting());
    EXPECT_FALSE(l.cancel());
}

// With nobody to ask, no answer could ever complete the quit. The result is an empty set, which
// differs from the refusal of a second quit.
TEST(WorkspaceLifecycle, EmptyQuitIsReadyAtOnce) {
    WorkspaceLifecycle l;
    auto asked = l.begin_quit({});
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked->empty());
    EXPECT_TRUE(l.quit_ready());
}

TEST(WorkspaceLifecycle, DeferredEventWaitsForMenuReadyMain) {
    WorkspaceLifecycle l;
    l.defer_event({"lanternix:menu-new-file", std::nullopt});
    l.defer_event({"lanternix:menu-open", "x"}); // the newer one replaces the older
    EXPECT_FALSE(l.mark_ready("project-window-x", true));
    EXPECT_FALSE(l.mark_ready("main", false));
    // With its menu not ready, `main` already counts as ready but does not receive the event yet.
    EXPECT_TRUE(l.is_ready("main"));
    auto event = l.mark_ready("main", true);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event, "lanternix:menu-open");
    EXPECT_EQ(event->payload, "x");
    EXPECT_FALSE(l.mark_ready("main", true)); // delivered once
    l.forget("main");
    EXPECT_FALSE(l.is_ready("main"));
    EXPECT_EQ(l.ready_labels(), std::vector<std::string>{"project-window-x"});
}

// After a failure under the lock, calls report "no" or nothing instead of throwing, and change no
// state.
TEST(WorkspaceLifecycle, PoisonedLockDoesNothing) {
    WorkspaceLifecycle l;
    l.poison_for_test();
    EXPECT_FALSE(l.begin_quit({"a"}));
    EXPECT_FALSE(l.quitting());
    EXPECT_FALSE(l.mark_ready("main", true));
    EXPECT_FALSE(l.is_ready("main"));
}
