// The unstaged patch of a file edited in one place, made without libgit2, against what the libgit2
// road prints for the same repository, and against `git diff` for named cases.
#include <gtest/gtest.h>

#include <git2.h>

#include <iostream>
#include <random>

#include "git/commands.h"
#include "git/impl.h"
#include "git/index.h"
#include "git/single_edit_patch.h"
#include "support/git_window.h"
#include "support/temp_repo.h"

using support::Json;
namespace fs = std::filesystem;

namespace {

// Lines from a small alphabet, so that repeats, groups that could slide, CRLF endings and lines
// that could name a function happen often.
const std::string_view ALPHABET[] = {"1\n",   "2\n", "3\n",    "<p>\n", "</p>\n", "\n", "  x\n",
                                     "4\r\n", "-\n", "word\n", "_y\n",  "1",      "2",  "<p>"};

std::string random_text(std::mt19937 &random, std::size_t max_lines) {
    std::string text;
    auto lines = std::uniform_int_distribution<std::size_t>(0, max_lines)(random);
    for (std::size_t i = 0; i < lines; ++i) {
        auto line = ALPHABET[std::uniform_int_distribution<std::size_t>(0, std::size(ALPHABET) - 1)(random)];
        text += line;
        if (!line.ends_with('\n'))
            break; // a line without its newline ends the text
    }
    return text;
}

// A line boundary of `text`, at random.
std::size_t random_boundary(std::mt19937 &random, const std::string &text) {
    std::vector<std::size_t> boundaries = {0};
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            boundaries.push_back(i + 1);
    if (!text.empty() && text.back() != '\n')
        boundaries.push_back(text.size());
    return boundaries[std::uniform_int_distribution<std::size_t>(0, boundaries.size() - 1)(random)];
}

// The working text: the committed one edited once (lines inserted, removed or replaced, the final
// newline added or dropped), or now and then something else altogether.
std::string edited(std::mt19937 &random, const std::string &committed) {
    std::string text = committed;
    switch (std::uniform_int_distribution<int>(0, 5)(random)) {
    case 0: { // insertion
        auto at = random_boundary(random, text);
        auto inserted = random_text(random, 4);
        if (at == text.size() && !text.empty() && text.back() != '\n')
            text += '\n';
        else if (!inserted.empty() && inserted.back() != '\n')
            inserted += '\n';
        text.insert(std::min(at, text.size()), inserted);
        return text;
    }
    case 1:   // removal
    case 2: { // replacement
        auto a = random_boundary(random, text), b = random_boundary(random, text);
        if (a > b)
            std::swap(a, b);
        std::string put = random_text(random, 3);
        if (b < text.size() && !put.empty() && put.back() != '\n')
            put += '\n';
        return text.substr(0, a) + (a == b || random() % 3 == 0 ? std::string() : put) + text.substr(b);
    }
    case 3: // the final newline
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        else
            text += '\n';
        return text;
    default:
        return random_text(random, 10);
    }
}

} // namespace

// Whenever the road answers, it prints byte for byte what the libgit2 road prints for the same
// repository, index entry and working file.
TEST(SingleEditPatch, AnswersAsLibgit2Does) {
    constexpr int CASES = 3000;
    TempRepo repo;
    std::mt19937 random(20261214);
    std::vector<std::pair<std::string, std::string>> texts;
    // Fixed cases first: empty files, a single line, only the final newline changed, CRLF lines.
    const std::pair<std::string, std::string> fixed[] = {
        {"", "1\n"},
        {"1\n", ""},
        {"1", "1\n"},
        {"1\n", "1"},
        {"1\n", "2\n"},
        {"4\r\n", "4\n"},
        {"1\n2\n", "1\r\n2\n"},
        {"word\n1\n", "word\n2\n"},
        {"1\n2\n3\n4\n5\nword\n6\n7\n8\n9\n", "1\n2\n3\n4\n5\nword\n6\n7\n8\n0\n"},
    };
    texts.assign(std::begin(fixed), std::end(fixed));
    while (texts.size() < CASES) {
        auto committed = random_text(random, 12);
        texts.emplace_back(committed, edited(random, committed));
    }
    // Every other name holds a space, which git's own printing treats apart.
    auto name = [](std::size_t i) {
        return "cases/" + std::string(i % 2 ? "case " : "") + std::to_string(i) + ".txt";
    };
    for (std::size_t i = 0; i < texts.size(); ++i)
        repo.write(name(i), texts[i].first);
    repo.commit("committed");
    for (std::size_t i = 0; i < texts.size(); ++i)
        repo.write(name(i), texts[i].second);

    std::optional<git::Plain> plain;
    ASSERT_EQ(git::open_plain(repo.root(), plain), git::Opened::Plain);
    auto libgit2 = repo.open();
    int answered = 0, changed = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::string path = name(i);
        SCOPED_TRACE(::testing::Message() << path << " from " << ::testing::PrintToString(texts[i].first)
                                          << " to " << ::testing::PrintToString(texts[i].second));
        auto index = git::read_index(repo.root() / ".git" / "index", path);
        auto ours = git::single_edit_patch(*plain, path, index);
        auto theirs = git::plain_unstaged_patch(*libgit2, repo.root(), path, index);
        changed += texts[i].first != texts[i].second;
        if (!ours)
            continue;
        ++answered;
        ASSERT_TRUE(*ours);
        ASSERT_TRUE(theirs && *theirs);
        EXPECT_EQ((*ours)->text, (*theirs)->text);
        EXPECT_EQ((*ours)->truncated, (*theirs)->truncated);
        EXPECT_FALSE((*theirs)->binary);
    }
    std::cout << "answered " << answered << " of " << texts.size() << " cases (" << changed << " changed)\n";
    // A road that declines everything would pass the comparison above without proving anything.
    EXPECT_GT(answered, CASES / 3);
}

namespace {

class SingleEditDiff : public GitWindow {
protected:
    Result<Json> diff(const std::string &path) {
        return invoke("git_file_diff", Json{{"root", root()}, {"path", path}, {"staged", false}});
    }
    // The abbreviated ids of a file's committed and working blobs.
    std::string committed_id(const std::string &file) const {
        return repo.git({"rev-parse", "HEAD:" + file}).substr(0, 7);
    }
    std::string working_id(const std::string &file) const {
        return repo.git({"hash-object", "--", file}).substr(0, 7);
    }
};

} // namespace

// The patches of single edits, exactly, without loading libgit2, and as `git diff` prints them.
TEST_F(SingleEditDiff, NamedEditsMatchGitWithoutLibgit2) {
    struct Case {
        std::string name, committed, working, hunk;
        bool as_git = true; // git ends the file lines of a name with a space with a tab; libgit2 does not
    };
    const Case cases[] = {
        {"insert-start.txt", "2\n3\n", "1\n2\n3\n", "@@ -1,2 +1,3 @@\n+1\n 2\n 3\n"},
        {"insert-middle.txt", "1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\n+\n5\n6\n7\n8\n",
         "@@ -2,6 +2,7 @@\n 2\n 3\n 4\n++\n 5\n 6\n 7\n"},
        {"insert-end.txt", "1\n2\n", "1\n2\n3\n", "@@ -1,2 +1,3 @@\n 1\n 2\n+3\n"},
        {"from-empty.txt", "", "1\n2\n3\n", "@@ -0,0 +1,3 @@\n+1\n+2\n+3\n"},
        {"delete.txt", "1\n2\n3\n", "1\n3\n", "@@ -1,3 +1,2 @@\n 1\n-2\n 3\n"},
        {"to-empty.txt", "1\n", "", "@@ -1 +0,0 @@\n-1\n"},
        {"replace.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "1\n2\n3\n4\n5\nsix\n7\n8\n9\n10\n",
         "@@ -3,7 +3,7 @@\n 3\n 4\n 5\n-6\n+six\n 7\n 8\n 9\n"},
        {"newline-added.txt", "1\n2", "1\n2\n",
         "@@ -1,2 +1,2 @@\n 1\n-2\n\\ No newline at end of file\n+2\n"},
        {"line-without-newline.txt", "1\n", "1\n2", "@@ -1 +1,2 @@\n 1\n+2\n\\ No newline at end of file\n"},
        {"context-without-newline.txt", "1\n2\n3", "0\n2\n3",
         "@@ -1,3 +1,3 @@\n-1\n+0\n 2\n 3\n\\ No newline at end of file\n"},
        {"with space.txt", "1\n", "2\n", "@@ -1 +1 @@\n-1\n+2\n", false},
    };
    for (const auto &c : cases)
        repo.write(c.name, c.committed);
    repo.commit("committed");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        repo.write(c.name, c.working);
        std::string expected = "diff --git a/" + c.name + " b/" + c.name + "\nindex " + committed_id(c.name) +
                               ".." + working_id(c.name) + " 100644\n--- a/" + c.name + "\n+++ b/" + c.name +
                               "\n" + c.hunk;
        auto before = git::libgit2_uses();
        auto patch = diff(c.name);
        ASSERT_TRUE(patch) << patch.error();
        EXPECT_EQ(git::libgit2_uses(), before);
        EXPECT_EQ(patch->get<std::string>(), expected);
        if (c.as_git) {
            EXPECT_EQ(patch->get<std::string>(), repo.git({"diff", "--", c.name}));
        }
    }
}

// Edits whose patch is not certain without libgit2 (a function name in the hunk header, lines the
// diff must search, attributes) are left to it, and still answer as git does.
TEST_F(SingleEditDiff, UncertainEditsGoThroughLibgit2) {
    struct Case {
        std::string name, committed, working;
        bool binary = false;
    };
    const Case cases[] = {
        {"function.txt", "word\n1\n2\n3\n4\n5\n", "word\n1\n2\n3\n4\n6\n"},
        {"searched.txt", "1\n2\n3\n", "4\n2\n5\n"},
        {"marked/a.txt", "1\n", "2\n", true},
    };
    repo.write("marked/.gitattributes", "* -diff\n");
    for (const auto &c : cases)
        repo.write(c.name, c.committed);
    repo.commit("committed");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        repo.write(c.name, c.working);
        auto before = git::libgit2_uses();
        auto patch = diff(c.name);
        ASSERT_TRUE(patch) << patch.error();
        EXPECT_GT(git::libgit2_uses(), before);
        if (c.binary)
            EXPECT_EQ(*patch, nullptr);
        else
            EXPECT_EQ(patch->get<std::string>(), repo.git({"diff", "--", c.name}));
    }
}

// Configuration that changes a patch's header lines, and an entry git does not compare with its
// file: both quick roads (a single edit, and an edit the diff must search) hand over, and the
// unstaged patch is git's, in the form the staged patch of the same change takes.
TEST_F(SingleEditDiff, ConfiguredHeaderFormAndAssumedUnchangedAnswerAsGit) {
    struct Case {
        std::string name;
        std::vector<std::string> config; // key, value
        bool assume_unchanged = false;
        bool staged_alike = true; // mnemonic prefixes name the sides compared, which differ when staged
    };
    const Case cases[] = {
        {"core.abbrev", {"core.abbrev", "12"}},
        {"core.abbrev full", {"core.abbrev", "40"}},
        // values libgit2 cannot map, which git reads as the default length and as the full id
        {"core.abbrev auto", {"core.abbrev", "auto"}},
        {"core.abbrev no", {"core.abbrev", "no"}},
        {"diff.noprefix", {"diff.noprefix", "true"}},
        {"diff.mnemonicPrefix", {"diff.mnemonicPrefix", "true"}, false, false},
        {"assume-unchanged", {}, true},
    };
    const std::pair<std::string, std::string> edits[] = {
        {"1\n2\n3\n4\n5\n6\n7\n8\n", "1\n2\n3\n4\nfive\n6\n7\n8\n"}, // a single edit
        {"1\n2\n3\n", "4\n2\n5\n"},                                 // one the diff must search
    };
    for (const auto &c : cases) {
        TempRepo fresh;
        workspace->lock("main")->set(fresh.root());
        for (std::size_t e = 0; e < std::size(edits); ++e)
            fresh.write("edit" + std::to_string(e) + ".txt", edits[e].first);
        fresh.commit("committed");
        if (!c.config.empty())
            fresh.git({"config", c.config[0], c.config[1]});
        for (std::size_t e = 0; e < std::size(edits); ++e) {
            std::string name = "edit" + std::to_string(e) + ".txt";
            SCOPED_TRACE(c.name + ", " + name);
            if (c.assume_unchanged)
                fresh.git({"update-index", "--assume-unchanged", name});
            fresh.write(name, edits[e].second);
            auto request = [&](bool staged) {
                auto reply = invoke("git_file_diff", Json{{"root", fresh.root().string()}, {"path", name},
                                                          {"staged", staged}});
                return reply ? reply->get<std::string>() : "error: " + reply.error();
            };
            std::string unstaged = request(false);
            EXPECT_EQ(unstaged, fresh.git({"diff", "--", name}));
            if (c.assume_unchanged) {
                EXPECT_EQ(unstaged, "");
                auto status = invoke("git_file_status", Json{{"root", fresh.root().string()}, {"path", name}});
                ASSERT_TRUE(status) << status.error();
                EXPECT_EQ(*status, "clean");
                continue;
            }
            EXPECT_NE(unstaged, "");
            if (c.staged_alike) {
                fresh.git({"add", "--", name});
                EXPECT_EQ(request(true), unstaged);
                EXPECT_EQ(request(true), fresh.git({"diff", "--cached", "--", name}));
            }
        }
        if (c.staged_alike && !c.assume_unchanged) {
            SCOPED_TRACE(c.name + ", commit");
            std::string id = fresh.commit("edited");
            auto diff = invoke("git_commit_diff", Json{{"root", fresh.root().string()}, {"id", id}});
            ASSERT_TRUE(diff) << diff.error();
            EXPECT_EQ((*diff)["patch"], fresh.git({"diff", id + "~", id}));
        }
    }
}
