// Recovery of untitled buffers per window.
#include <fstream>

#include "windows/untitled.h"
#include "windows_fixture.h"

using build_info::testing::ScopedDisable;

namespace {

// The label must have the form of a known window kind followed by a UUID. The last check on a
// refused window below uses the same UUID after `tools-window-`, so the prefix alone makes the
// difference there.
constexpr std::string_view DETACHED = "detached-tab-9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";

struct Untitled : WindowsTest {
    // Rebuilds the path independently of the code under test, one file per label: "main" gives
    // recovery/untitled-main.json. A change of folder or file name has to be made here as well.
    fs::path file(std::string_view label) const {
        return data.path() / context::IDENTIFIER / "recovery" / ("untitled-" + std::string(label) + ".json");
    }
    std::string on_disk(std::string_view label) const {
        return project::bounded_read(file(label), 1 << 20).value();
    }
    // Passing std::nullopt stands for a null session, which removes what the window had kept.
    Status retain(std::string_view label, std::optional<untitled::UntitledSession> session) {
        return untitled::retain_untitled_session(app, label, session);
    }
};

untitled::UntitledSession session(std::map<std::string, std::string> drafts,
                                  support::Json layout = support::Json(nullptr)) {
    return {std::move(drafts), std::move(layout)};
}

} // namespace

TEST_F(Untitled, KeepsDraftsInIdOrderThenTheLayoutAndGivesThemBack) {
    auto kept = session({{"untitled://2", "two"}, {"untitled://10", "ten"}},
                        {{"tabs", support::Json::array({"untitled://2"})}, {"a", 1}});
    ASSERT_TRUE(retain("main", kept));
    // Comparing the raw text pins the order of the keys too: "tabs" stays ahead of "a" as
    // inserted, which a sorting JSON type would reverse.
    EXPECT_EQ(
        on_disk("main"),
        R"({"drafts":{"untitled://10":"ten","untitled://2":"two"},"layout":{"tabs":["untitled://2"],"a":1}})");
    // Recovering does not consume the file.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(untitled::recover_untitled_session(app, "main").value(), kept);

    // A layout with nothing to recover is not kept; nor is a null session.
    ASSERT_TRUE(retain("main", session({}, {{"tabs", support::Json::array()}})));
    EXPECT_FALSE(fs::exists(file("main")));
    // A missing file is a successful read that holds nothing, not an error.
    EXPECT_EQ(untitled::recover_untitled_session(app, "main").value(), std::nullopt);
    // The file has to exist again here, or the check after the null session would pass without
    // anything being removed.
    ASSERT_TRUE(retain("main", kept));
    ASSERT_TRUE(retain("main", std::nullopt));
    EXPECT_FALSE(fs::exists(file("main")));
}

TEST_F(Untitled, RefusesBadTabNamesAndKeepsThePreviousFile) {
    ASSERT_TRUE(retain("main", session({{"untitled://1", "kept"}})));
    const std::string before = on_disk("main");
    for (auto id :
         {"untitled://", "untitled://7a", "UNTITLED://7", "untitled://-1", "untitled:// 1", "draft"})
        EXPECT_EQ(retain("main", session({{"untitled://2", "x"}, {id, "y"}})).error(),
                  "Invalid untitled tab name")
            << id;
    EXPECT_EQ(on_disk("main"), before);
}

// The limit counts the bytes of the whole JSON text, not of the draft alone. The fixed part here
// is 44 bytes, so the longest draft that fits is LIMIT - 44 characters; 'x' needs no escaping and
// takes one byte.
TEST_F(Untitled, StoresUpToTheSizeLimitExactly) {
    // {"drafts":{"untitled://1":"<text>"},"layout":null}
    const std::size_t overhead = std::string(R"({"drafts":{"untitled://1":""},"layout":null})").size();
    std::string text(untitled::LIMIT - overhead, 'x');
    ASSERT_TRUE(retain("main", session({{"untitled://1", text}})));
    EXPECT_EQ(fs::file_size(file("main")), untitled::LIMIT);
    text += 'x';
    EXPECT_EQ(retain("main", session({{"untitled://1", text}})).error(),
              "Untitled recovery exceeds the size limit");
    // The refused session is one byte too long and must leave the earlier, full-size file in
    // place.
    EXPECT_EQ(fs::file_size(file("main")), untitled::LIMIT);
}

TEST_F(Untitled, OnlyEditorWindowsOfThisBuildKeepRecovery) {
    ASSERT_TRUE(retain(DETACHED, session({{"untitled://1", "x"}})));
    EXPECT_TRUE(untitled::has_recovery(app, DETACHED));
    {
        // The file written above still exists, yet with this switch off both storing and
        // recovering are refused for a detached tab.
        ScopedDisable off("workspace.detachTabs");
        EXPECT_EQ(retain(DETACHED, session({{"untitled://1", "x"}})).error(),
                  "Untitled recovery is disabled in this window");
        EXPECT_EQ(untitled::recover_untitled_session(app, DETACHED).error(),
                  "Untitled recovery is disabled in this window");
    }
    // Even a null session is refused, so the window kind is checked before the request to remove
    // anything is honoured.
    EXPECT_EQ(retain("tools-window-9f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f", std::nullopt).error(),
              "Untitled recovery is disabled in this window");
    {
        ScopedDisable off("workspace.session.untitledRecovery");
        // With recovery switched off, forget reports success but leaves the file alone. The same
        // call after this block, with the switch back on, does delete it.
        EXPECT_TRUE(untitled::forget(app, DETACHED));
        EXPECT_TRUE(fs::exists(file(DETACHED)));
    }
    EXPECT_TRUE(untitled::forget(app, DETACHED));
    EXPECT_FALSE(untitled::has_recovery(app, DETACHED));
}

TEST_F(Untitled, ReadsTheArrayFormAndRefusesBrokenFiles) {
    // No session has been stored yet, and an ofstream does not create missing folders.
    fs::create_directories(file("main").parent_path());
    // The readable cases are an array whose first element holds the drafts, and an object with an
    // unknown field and no layout. The others must name their fault somewhere in the error text.
    struct Case {
        std::string text;
        std::string error; // empty: readable
    } cases[] = {
        {R"([{"untitled://1":"a"},{"x":1}])", ""},
        {R"({"drafts":{"untitled://1":"a"},"other":true})", ""},
        {R"({"layout":null})", "missing field `drafts`"},
        {R"({"drafts":{"untitled://1":1}})", "invalid type for draft `untitled://1`, expected a string"},
        {R"({"drafts":{},"drafts":{}})", "duplicate key"},
    };
    for (const auto &c : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before it is read back.
        std::ofstream(file("main")) << c.text;
        auto recovered = untitled::recover_untitled_session(app, "main");
        if (c.error.empty())
            EXPECT_TRUE(recovered && *recovered) << c.text;
        else
            EXPECT_TRUE(!recovered && recovered.error().find(c.error) != std::string::npos) << c.text;
    }
}

TEST_F(Untitled, ImageDraftIdsTellAMissingHolderFromAnUnreadableOne) {
    // No file at all means no drafts are held, which is a valid answer and so an empty set.
    EXPECT_EQ(untitled::image_draft_ids(app, "main").value(), std::set<std::string>{});
    ASSERT_TRUE(
        retain("main", session({{"untitled://1", "image-draft://6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F"},
                                {"untitled://2", "image-draft://not-a-uuid"},
                                {"untitled://3", "plain text"}})));
    // The UUID comes back in lower case whatever its spelling in the draft. A draft with a
    // malformed UUID or plain text is passed over without failing the call.
    EXPECT_EQ(untitled::image_draft_ids(app, "main").value(),
              std::set<std::string>{"6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f"});
    // A holder that exists but cannot be read must not count as one that holds nothing: pruning
    // would delete the drafts it may still refer to.
    std::ofstream(file("main")) << "{\"drafts\":";
    EXPECT_FALSE(untitled::image_draft_ids(app, "main"));
}
