// The spell-checking commands against a fake checker behind the platform interface: its checks
// complete only when a test says so, so waits, stale answers and permits are tested without sleeping.
#include "editor/spellcheck.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/shell_headless.h"
#include "platform/spell.h"
#include "support/open_project.h"

using namespace std::chrono_literals;
namespace spell = platform::spell;

namespace {

// Requests are recorded on the side of the commands and completed from the test's thread, so the
// mutex guards the request and closing records. Requests are never removed: counts grow over a
// whole test, and an index keeps pointing at the same check.
class FakeChecker final : public spell::Checker {
public:
    struct Request {
        std::string text;
        spell::Tag tag;
        std::function<void(std::optional<std::vector<spell::CheckingResult>>)> done;
    };

    std::vector<std::string> available_languages() override { return {"en_US", "es_ES"}; }
    std::vector<std::string> preferred_languages() override { return {"es_ES"}; }
    std::string language() override { return "es_ES"; }
    bool automatically_identifies_languages() override { return false; }
    spell::Tag unique_tag() override { return ++tags; }
    void
    request_checking(std::string text, std::string, spell::Tag tag,
                     std::function<void(std::optional<std::vector<spell::CheckingResult>>)> done) override {
        // The callback is stored and not called, which leaves the command waiting until the test
        // completes the check.
        std::lock_guard lock(mutex);
        requests.push_back({std::move(text), tag, std::move(done)});
        arrived.notify_all();
    }
    std::optional<std::vector<std::string>> guesses(std::string_view, std::size_t, std::size_t,
                                                    const std::string &, spell::Tag) override {
        // Nine guesses, the second of them 81 characters long, to exercise both the cap on their
        // number and the one on their length.
        return std::vector<std::string>{"a", std::string(81, 'x'), "b", "c", "d", "e", "f", "g", "h"};
    }
    void ignore_word(const std::string &, spell::Tag) override {}
    void close_spell_document(spell::Tag tag) override {
        std::lock_guard lock(mutex);
        closed.push_back(tag);
    }

    // Waits until `count` checks have reached the checker.
    void wait_for(std::size_t count) {
        // There is no time limit here, so a check that never reaches the checker shows up as a
        // hanging test. The count includes checks that have already been completed.
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return requests.size() >= count; });
    }
    // Completes the check of `text`.
    void complete_text(const std::string &text, std::vector<spell::CheckingResult> results) {
        // Finds the check by its text, for tests where several start at once and their order of
        // arrival is open. The text must have arrived already, or the empty function throws when
        // called. The callback is copied out and called after the lock is released, so code it
        // runs may call the checker again without a deadlock.
        std::function<void(std::optional<std::vector<spell::CheckingResult>>)> done;
        {
            std::lock_guard lock(mutex);
            for (const auto &r : requests)
                if (r.text == text)
                    done = r.done;
        }
        done(std::move(results));
    }
    void complete(std::size_t index, std::vector<spell::CheckingResult> results) {
        std::function<void(std::optional<std::vector<spell::CheckingResult>>)> done;
        {
            std::lock_guard lock(mutex);
            // An index that has not arrived yet throws, so call wait_for first.
            done = requests.at(index).done;
        }
        done(std::move(results));
    }
    // Completes the check at `index` as a checker whose dictionary could not be loaded.
    void unloadable(std::size_t index) {
        std::function<void(std::optional<std::vector<spell::CheckingResult>>)> done;
        {
            std::lock_guard lock(mutex);
            done = requests.at(index).done;
        }
        // No value means that no check took place, unlike an empty list, which means that no
        // mistake was found.
        done(std::nullopt);
    }
    std::size_t received() {
        std::lock_guard lock(mutex);
        return requests.size();
    }

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Request> requests;
    std::vector<spell::Tag> closed;
    spell::Tag tags = 100;
};

class SpellcheckTest : public ::testing::Test {
protected:
    // The checker is installed and old documents are dropped before the loop starts, so no work on
    // the main thread can see the state of an earlier test.
    SpellcheckTest() {
        spellcheck::testing::set_checker(&fake);
        spellcheck::testing::reset_documents();
        loop = std::thread([this] { app.run(); });
        // The app counts the test's thread as its main thread until run takes over on the other
        // one. Tests must not begin before that, since they rely on posted work running on the
        // loop thread.
        while (app.is_main_thread())
            std::this_thread::sleep_for(1ms);
    }
    // The loop is ended and joined first, so nothing posted can still use the fake once it is
    // uninstalled. The wait is restored because a test may have shortened it, and it is shared by
    // the whole process, like the documents.
    ~SpellcheckTest() override {
        app.exit(0);
        loop.join();
        spellcheck::testing::set_checker(nullptr);
        spellcheck::testing::set_check_wait(spellcheck::CHECK_WAIT);
        spellcheck::testing::reset_documents();
    }
    std::future<Result<spellcheck::Checked>> start(std::string id, std::string text = "some text",
                                                   std::string document = "a.html") {
        // The command blocks until its check is answered, so it needs a thread of its own, which
        // the async policy guarantees. The arguments are copied because they must outlive this
        // call. The future's destructor waits for the command, so each check has to be completed
        // or time out before a test can end.
        return std::async(std::launch::async, [this, id, text, document] {
            return spellcheck::spelling_check(app, p.workspace, "main", root(), document, id, text, "en_US");
        });
    }
    // Lets work posted to the main thread so far run.
    void settle() {
        (void)app.run_on_main<int>([] { return 0; }).wait();
    }
    std::string root() const { return *p.root(); }
    // Builds the key from the same window, root and document that start passes, so pending counts
    // the checks of that document.
    std::string key(const std::string &document = "a.html") const {
        return spellcheck::doc_key("main", root(), document);
    }

    FakeChecker fake;
    OpenProject p;
    shell::HeadlessApp app;
    // Uses the members above it, which is why the destructor joins it before they are destroyed.
    std::thread loop;
};

// Makes one-unit ranges at 0, 2, 4 and so on. With 129 of them the last starts at 256, which fits
// the 300 characters used by the caller.
std::vector<spell::CheckingResult> results(std::size_t count) {
    std::vector<spell::CheckingResult> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({spell::SPELLING, i * 2, 1});
    return out;
}

} // namespace

TEST_F(SpellcheckTest, AnswersTheCheckersResultsWithinTheCaps) {
    std::string text(300, 'x');
    std::size_t index = 0;
    // 128 results fit exactly and are complete. With 129 the last one is dropped and the answer is
    // marked partial.
    for (std::size_t count : {128u, 129u}) {
        auto check = start("id" + std::to_string(count), text);
        fake.wait_for(index + 1);
        fake.complete(index++, results(count));
        auto checked = check.get();
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->ranges.size(), 128u);
        EXPECT_EQ(checked->partial, count > 128);
    }
    // Ranges that are empty, run past the text, cut a surrogate pair or are not spelling are left out.
    auto check = start("bad", "a\xF0\x9F\x98\x80z");
    fake.wait_for(3);
    // Rejected in turn: length zero, 3 plus 2 ending at 5 of 4, a start in the middle of the
    // emoji, and another kind of result. The last two survive as 0 to 1 and 1 to 3.
    fake.complete(2, {{spell::SPELLING, 0, 0},
                      {spell::SPELLING, 3, 2},
                      {spell::SPELLING, 2, 1},
                      {1, 0, 1},
                      {spell::SPELLING, 0, 1},
                      {spell::SPELLING, 1, 2}});
    EXPECT_EQ(check.get()->ranges, (std::vector<spellcheck::WordRange>{{0, 1}, {1, 3}}));
    EXPECT_EQ(spellcheck::testing::pending(key()), 0u);
}

TEST_F(SpellcheckTest, LimitsBeforeAnythingIsPosted) {
    // Runs on the test's own thread, where nobody would complete a check. Each of these calls must
    // therefore be refused before it starts waiting.
    auto call = [&](std::string id, std::string text, std::string dictionary) {
        return spellcheck::spelling_check(app, p.workspace, "main", root(), "a.html", id, text, dictionary);
    };
    std::string emoji = "\xF0\x9F\x98\x80";
    // 8192 emoji make 16384 UTF-16 units. That is the longest text used here that passes; one more
    // letter is refused.
    std::string most;
    for (int i = 0; i < 8192; ++i)
        most += emoji;
    EXPECT_EQ(call("id", most + "x", "en_US").error(), "spelling_limit");
    EXPECT_EQ(call("id", std::string("a\0b", 3), "en_US").error(), "spelling_limit");
    EXPECT_EQ(call("", "a", "en_US").error(), "spelling_limit");
    EXPECT_EQ(call(std::string(129, 'i'), "a", "en_US").error(), "spelling_limit");
    EXPECT_EQ(call("id", "a", std::string(81, 'd')).error(), "spelling_limit");
    // A name of 80 characters passes the length check and then fails because the checker does not
    // offer it, hence the other error.
    EXPECT_EQ(call("id", "a", std::string(80, 'd')).error(), "spelling_dictionary");
    EXPECT_EQ(call("id", "a", "../en_US").error(), "spelling_dictionary");
    EXPECT_EQ(
        spellcheck::spelling_check(app, p.workspace, "main", root(), "../x.html", "id", "a", "en_US").error(),
        "Path must stay inside the project");
    EXPECT_EQ(fake.received(), 0u);

    // The longest identifier and the longest text are accepted together, which shows that the
    // refusals above start just past the limits.
    auto full = start(std::string(128, 'i'), most);
    fake.wait_for(1);
    fake.complete(0, {});
    EXPECT_TRUE(full.get());
}

TEST_F(SpellcheckTest, AnUnloadableDictionaryIsUnavailableNotEveryWordWrong) {
    auto check = start("id", "every word here");
    fake.wait_for(1);
    fake.unloadable(0);
    auto checked = check.get();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "spelling_unavailable");
    // The failed check must give up its identifier, or a retry with the same one would be refused.
    EXPECT_EQ(spellcheck::testing::pending(key()), 0u);
}

TEST_F(SpellcheckTest, ACheckThatNeverCompletesTimesOut) {
    spellcheck::testing::set_check_wait(20ms);
    auto checked = start("slow").get();
    EXPECT_EQ(checked.error(), "spelling_timeout");
    EXPECT_EQ(spellcheck::testing::pending(key()), 0u);
    // Its late answer, if the check reached the checker at all, finds the identifier gone.
    if (fake.received())
        fake.complete(0, results(1));
    // A late answer must not bring the entry back.
    EXPECT_EQ(spellcheck::testing::pending(key()), 0u);
}

TEST_F(SpellcheckTest, ClosingTheDocumentOrItsWindowMakesAWaitingCheckStale) {
    auto first = start("one");
    fake.wait_for(1);
    EXPECT_TRUE(spellcheck::spelling_close_document(app, "main", root(), "a.html"));
    // Closing is posted to the main thread. Without waiting for it, the answer below could get
    // there first and the check would succeed.
    settle();
    fake.complete(0, results(1));
    EXPECT_EQ(first.get().error(), "spelling_stale");

    auto second = start("two");
    fake.wait_for(2);
    // Another window's document of the same file survives the window's end.
    p.workspace.lock("project-window-x")->set(p.files.root());
    // Ignoring a word opens a document for that window, so there is one that the end of main must
    // leave alone.
    ASSERT_TRUE(spellcheck::spelling_ignore(app, p.workspace, "project-window-x", root(), "a.html", "word"));
    spellcheck::closed(app, "main");
    settle();
    fake.complete(1, results(1));
    EXPECT_EQ(second.get().error(), "spelling_stale");
    // The two tags belong to the two documents of main, closed once directly and once with the
    // window. The other window's would have made three.
    EXPECT_EQ(fake.closed.size(), 2u);

    // A second check with an identifier that is still pending is refused.
    auto third = start("same");
    fake.wait_for(3);
    // The refusal leaves the first check under this identifier untouched; it still completes
    // below.
    EXPECT_EQ(start("same").get().error(), "spelling_limit");
    fake.complete(2, {});
    EXPECT_TRUE(third.get());
}

TEST_F(SpellcheckTest, AThirdCheckWaitsForAPermit) {
    // Three different documents show that the permits are shared between documents. The texts
    // differ so that each check can be completed by its text, whichever arrived first.
    auto one = start("one", "one", "a.html");
    auto two = start("two", "two", "b.html");
    fake.wait_for(2);
    auto three = start("three", "three", "c.html");
    EXPECT_EQ(fake.received(), 2u);
    fake.complete_text("one", {});
    EXPECT_TRUE(one.get());
    // The third check reaches the checker once the first has finished and given back its permit,
    // while the second is still waiting.
    fake.wait_for(3);
    fake.complete_text("two", {});
    fake.complete_text("three", {});
    EXPECT_TRUE(two.get());
    EXPECT_TRUE(three.get());
}

TEST_F(SpellcheckTest, DocumentLimitAndSuggestions) {
    // Each ignored word opens another document, up to the limit.
    for (std::size_t i = 0; i < spellcheck::DOCUMENT_LIMIT; ++i)
        ASSERT_TRUE(
            spellcheck::spelling_ignore(app, p.workspace, "main", root(), "d" + std::to_string(i), "w"));
    EXPECT_EQ(spellcheck::spelling_ignore(app, p.workspace, "main", root(), "one-more", "w").error(),
              "spelling_limit");
    // A check needs a document too, so it is refused in the same way as ignoring a word.
    EXPECT_EQ(start("x", "t", "one-more").get().error(), "spelling_limit");
    EXPECT_TRUE(spellcheck::spelling_close_document(app, "main", root(), "d0"));
    // The place is free again only when the posted closing has run.
    settle();
    EXPECT_TRUE(spellcheck::spelling_ignore(app, p.workspace, "main", root(), "one-more", "w"));

    EXPECT_EQ(spellcheck::spelling_ignore(app, p.workspace, "main", root(), "d1", "two words").error(),
              "spelling_word");
    auto guesses =
        spellcheck::spelling_suggestions(app, p.workspace, "main", root(), "d1", "word", 0, 4, "en_US");
    // Eight guesses taken, the one of 81 characters dropped among them.
    EXPECT_EQ(guesses, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"}));
    // The range from 2 to 2 is empty, so there is no word to suggest for.
    EXPECT_EQ(spellcheck::spelling_suggestions(app, p.workspace, "main", root(), "d1", "word", 2, 2, "en_US")
                  .error(),
              "spelling_range");
    EXPECT_EQ(
        spellcheck::spelling_suggestions(app, p.workspace, "main", root(), "d1", "word", 0, 4, "xx").error(),
        "spelling_dictionary");
}

TEST(Spellcheck, WordsAndRanges) {
    EXPECT_TRUE(spellcheck::valid_word("palabra"));
    EXPECT_TRUE(spellcheck::valid_word(std::string(80, 'a')));
    // Besides the empty word and ASCII blanks, this covers the no-break space U+00A0, the control
    // character U+0085 and the ideographic space U+3000.
    for (const char *word :
         {"", "two words", "tab\t", "nbsp\xC2\xA0", "c1\xC2\x85", "ideographic\xE3\x80\x80"})
        EXPECT_FALSE(spellcheck::valid_word(word)) << word;
    EXPECT_FALSE(spellcheck::valid_word(std::string(81, 'a')));
    // Four UTF-16 units: a at 0, the two halves of the emoji at 1 and 2, z at 3.
    std::u16string text = u"a\U0001F600z";
    // 1 to 3 covers the emoji whole. The others start at its second half, end between the halves,
    // are empty, or end at 5, past the four units.
    EXPECT_TRUE(spellcheck::valid_range(text, 1, 3));
    EXPECT_FALSE(spellcheck::valid_range(text, 2, 4));
    EXPECT_FALSE(spellcheck::valid_range(text, 1, 2));
    EXPECT_FALSE(spellcheck::valid_range(text, 3, 3));
    EXPECT_FALSE(spellcheck::valid_range(text, 3, 5));
}
