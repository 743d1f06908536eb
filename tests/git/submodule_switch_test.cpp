// A branch switch with repositories nested in the working tree, with git's own switch (no
// "--recurse-submodules") on a copy as the oracle: a submodule's folder, a repository added by
// `git add` and a folder of the user's are kept byte for byte, files, ignored files, git folder and
// all, while the superproject's index and HEAD end as git leaves them; where git itself would write
// into such a folder or remove it, the switch is refused, naming the path, and nothing changes.
#include <gtest/gtest.h>

#include <functional>

#include "git/superproject.h"
#include "git/writer_state.h"
#include "support/git_window.h"

using support::Json;
namespace fs = std::filesystem;
using superproject::submodule;
using superproject::Superproject;

namespace {

// The library the superprojects hold: ignored "*.log" files, and two commits.
const TempRepo &library() {
    static TempRepo repo;
    static const bool made = [] {
        repo.commit("one", {{"l.txt", "l\n"}, {".gitignore", "*.log\n"}});
        repo.commit("two", {{"m.txt", "m\n"}});
        return true;
    }();
    (void)made;
    return repo;
}

// Branch `name` made of main's tree changed by index commands, main left checked out as it was:
// the working tree is never touched, so whatever nested repository it holds stays as it is.
void branch_with(const TempRepo &top, const std::string &name,
                 const std::vector<std::vector<std::string>> &edits) {
    top.git({"checkout", "-q", "-b", name});
    for (const auto &edit : edits)
        top.git(edit);
    top.git({"commit", "-q", "-m", name});
    top.git({"symbolic-ref", "HEAD", "refs/heads/main"});
    top.git({"read-tree", "main"});
    top.git({"update-index", "-q", "--refresh"});
}

// A blob of `bytes` in `top`'s object store.
std::string blob(const TempRepo &top, const std::string &bytes) {
    top.write(".git/blob.tmp", bytes);
    std::string id = top.git({"hash-object", "-w", ".git/blob.tmp"});
    fs::remove(top / ".git/blob.tmp");
    return id.substr(0, id.find('\n'));
}

// A superproject on main holding the library as the submodule "sub" (its git folder in
// ".git/modules"), beside a file of its own; and branches that drop it ("nosub"), move it to "sub2"
// ("moved"), hold a file ("file") or a folder of files ("tree") in its place, or hold it at the
// library's first commit ("other").
const TempRepo &with_submodule() {
    static TempRepo repo;
    static const bool made = [] {
        repo.commit("top", {{"t.txt", "t\n"}});
        repo.git(submodule({"add", library().root().string(), "sub"}));
        repo.git({"commit", "-q", "-m", "sub"});
        std::string sub = repo.git({"rev-parse", "HEAD:sub"}).substr(0, 40);
        std::string first = repo.git({"-C", "sub", "rev-parse", "HEAD~1"}).substr(0, 40);
        std::string file = "100644," + blob(repo, "a file\n");
        repo.write(".git/moved.tmp", repo.read(".gitmodules"));
        repo.git({"config", "-f", ".git/moved.tmp", "submodule.sub.path", "sub2"});
        std::string moved = "100644," + blob(repo, repo.read(".git/moved.tmp"));
        fs::remove(repo / ".git/moved.tmp");
        branch_with(repo, "nosub", {{"rm", "-q", "--cached", "sub"}});
        branch_with(repo, "moved",
                    {{"rm", "-q", "--cached", "sub"},
                     {"update-index", "--add", "--cacheinfo", "160000," + sub + ",sub2"},
                     {"update-index", "--cacheinfo", moved + ",.gitmodules"}});
        branch_with(
            repo, "file",
            {{"rm", "-q", "--cached", "sub"}, {"update-index", "--add", "--cacheinfo", file + ",sub"}});
        branch_with(
            repo, "tree",
            {{"rm", "-q", "--cached", "sub"}, {"update-index", "--add", "--cacheinfo", file + ",sub/x.txt"}});
        branch_with(repo, "other", {{"update-index", "--cacheinfo", "160000," + first + ",sub"}});
        superproject::lighten(repo);
        return true;
    }();
    (void)made;
    return repo;
}

std::unique_ptr<Superproject> copy_of(const TempRepo &from) {
    return std::make_unique<Superproject>(from);
}

// A superproject of its own on main, holding a file of its own.
std::unique_ptr<Superproject> fresh() {
    auto p = copy_of(TempRepo(false));
    p->top.git({"init", "-q", "-b", "main"});
    p->top.commit("top", {{"t.txt", "t\n"}});
    superproject::lighten(p->top);
    return p;
}

// A superproject beside a repository of its own, "emb", which it does not track, and a branch
// "add" that holds a file at `path`.
std::unique_ptr<Superproject> beside_repository(const std::string &path) {
    auto p = fresh();
    branch_with(p->top, "add",
                {{"update-index", "--add", "--cacheinfo", "100644," + blob(p->top, "n\n") + "," + path}});
    p->top.git({"init", "-q", "-b", "main", "emb"});
    p->in("emb", {"commit", "-q", "--allow-empty", "-m", "own"});
    return p;
}

// The shared superproject, changed by `edit`.
std::function<std::unique_ptr<Superproject>()> submodule_state(std::function<void(Superproject &)> edit) {
    return [edit] {
        auto p = copy_of(with_submodule());
        edit(*p);
        return p;
    };
}

// The shared superproject with a submodule setting of .gitmodules committed, and a file written in
// the submodule.
std::function<std::unique_ptr<Superproject>()> with_setting(const std::string &variable,
                                                            const std::string &value, const std::string &file,
                                                            const std::string &bytes) {
    return submodule_state([=](Superproject &p) {
        p.top.git({"config", "-f", ".gitmodules", "submodule.sub." + variable, value});
        p.top.git({"commit", "-q", "-m", "settings", ".gitmodules"});
        p.top.write("sub/" + file, bytes);
    });
}

// Every folder, file and link of the working tree and of the submodules' git folders, with its
// bytes: nested repositories whole (their objects and sample hooks by name).
std::string on_disk(const TempRepo &repo) {
    std::map<std::string, std::string> found;
    auto walk = [&](const fs::path &start) {
        if (!fs::exists(start))
            return;
        for (auto it = fs::recursive_directory_iterator(start); it != fs::recursive_directory_iterator();
             ++it) {
            auto path = fs::relative(it->path(), repo.root()).string();
            auto type = it->symlink_status().type();
            if (path == ".git")
                it.disable_recursion_pending();
            else if (type == fs::file_type::symlink)
                found[path] = "-> " + fs::read_symlink(it->path()).string();
            else if (type == fs::file_type::directory)
                found[path + "/"] = "";
            else if (path.find("/objects/") != std::string::npos || path.find("/hooks/") != std::string::npos)
                found[path] = "(" + std::to_string(it->file_size()) + " bytes)";
            else
                found[path] = repo.read(path);
        }
    };
    walk(repo.root());
    walk(repo / ".git/modules");
    std::string out;
    for (const auto &[path, bytes] : found)
        out += path + ": " + bytes + "\n";
    return out;
}

struct SubmoduleCase {
    const char *name;
    std::function<std::unique_ptr<Superproject>()> make;
    const char *target;
};

class SubmoduleSwitch : public GitWindow {
protected:
    Result<Json> switch_to(const Superproject &p, const std::string &branch) {
        workspace->lock("main")->set(p.top.root());
        return invoke("git_switch_branch", Json{{"branch", branch}, {"create", false}});
    }
};

} // namespace

// Each state against `git switch` on a copy: what is on disk right after (the nested folders byte for
// byte, their git folders' refs and objects included), then the index, HEAD, the branches and the
// status git lists.
TEST_F(SubmoduleSwitch, LeavesWhatGitsSwitchLeaves) {
    const std::string lib = library().root().string();
    const std::vector<SubmoduleCase> cases = {
        {"a submodule whose .git is a folder inside it, with a branch and a commit found nowhere else",
         [lib] {
             auto p = fresh();
             TempRepo &top = p->top;
             top.git({"clone", "-q", lib, "sub"});
             top.git(submodule({"add", lib, "sub"}));
             top.git({"commit", "-q", "-m", "sub"});
             p->in("sub", {"checkout", "-q", "-b", "work"});
             top.write("sub/w.txt", "w\n");
             p->in("sub", {"add", "w.txt"});
             p->in("sub", {"commit", "-q", "-m", "unpushed"});
             p->in("sub", {"checkout", "-q", "main"});
             branch_with(top, "nosub", {{"rm", "-q", "--cached", "sub"}});
             return p;
         },
         "nosub"},
        {"a repository added by `git add`, without .gitmodules, with a commit of its own",
         [] {
             auto p = fresh();
             TempRepo &top = p->top;
             top.git({"init", "-q", "-b", "main", "emb"});
             top.write("emb/e.txt", "e\n");
             p->in("emb", {"add", "e.txt"});
             p->in("emb", {"commit", "-q", "-m", "e"});
             top.git({"add", "emb"});
             top.git({"commit", "-q", "-m", "emb"});
             p->in("emb", {"commit", "-q", "--allow-empty", "-m", "unpushed"});
             branch_with(top, "nosub", {{"rm", "-q", "--cached", "emb"}});
             return p;
         },
         "nosub"},
        {"a submodule with an ignored file",
         submodule_state([](Superproject &p) { p.top.write("sub/debug.log", "kept\n"); }), "nosub"},
        {"a submodule with an uncommitted edit",
         submodule_state([](Superproject &p) { p.top.write("sub/l.txt", "edited\n"); }), "nosub"},
        {"a submodule at another commit", submodule_state([](Superproject &p) {
             p.in("sub", {"checkout", "-q", "HEAD~1"});
         }),
         "nosub"},
        {".gitmodules ignore=all, an uncommitted edit", with_setting("ignore", "all", "l.txt", "edited\n"),
         "nosub"},
        {".gitmodules ignore=all, an untracked file", with_setting("ignore", "all", "new.txt", "n\n"),
         "nosub"},
        {".gitmodules ignore=dirty, an uncommitted edit",
         with_setting("ignore", "dirty", "l.txt", "edited\n"), "nosub"},
        {".gitmodules ignore=dirty, an untracked file", with_setting("ignore", "dirty", "new.txt", "n\n"),
         "nosub"},
        {".gitmodules naming another path, an untracked file",
         with_setting("path", "elsewhere", "new.txt", "n\n"), "nosub"},
        {"the target moved the submodule, an ignored file in its old folder",
         submodule_state([](Superproject &p) { p.top.write("sub/debug.log", "kept\n"); }), "moved"},
        {"the target holds the submodule at another commit, an uncommitted edit",
         submodule_state([](Superproject &p) { p.top.write("sub/l.txt", "edited\n"); }), "other"},
        {"a submodule in a folder of its own, never initialised",
         [lib] {
             auto p = fresh();
             TempRepo &top = p->top;
             top.git(submodule({"add", lib, "mods/sub"}));
             top.git({"commit", "-q", "-m", "sub"});
             top.git(submodule({"deinit", "-f", "mods/sub"}));
             branch_with(top, "nosub", {{"rm", "-q", "--cached", "mods/sub"}});
             return p;
         },
         "nosub"},
        // Back to a branch that holds the submodule, its folder on disk as git's switch away left it.
        {"back to the submodule, its folder left", submodule_state([](Superproject &p) {
             p.top.git({"checkout", "-q", "nosub"});
         }),
         "main"},
        {"back to the submodule, an untracked file in its folder", submodule_state([](Superproject &p) {
             p.top.git({"checkout", "-q", "nosub"});
             p.top.write("sub/new.txt", "n\n");
         }),
         "main"},
        {"back to the submodule, a folder of the user's in its place", submodule_state([](Superproject &p) {
             p.top.git({"checkout", "-q", "nosub"});
             fs::remove_all(p.top / "sub");
             p.top.write("sub/mine.txt", "mine\n");
         }),
         "main"},
        {"back to the submodule, a file staged in its place", submodule_state([](Superproject &p) {
             p.top.git({"checkout", "-q", "nosub"});
             fs::remove_all(p.top / "sub");
             p.top.write("sub/staged.txt", "s\n");
             p.top.git({"add", "sub/staged.txt"});
         }),
         "main"},
        {"back to the submodule, its folder gone", submodule_state([](Superproject &p) {
             p.top.git({"checkout", "-q", "nosub"});
             fs::remove_all(p.top / "sub");
         }),
         "main"},
        // A gitlink replaced by files, or files by a gitlink, where no submodule's files are in the way.
        {"the target holds a file in place of the submodule, its folder gone",
         submodule_state([](Superproject &p) { fs::remove_all(p.top / "sub"); }), "file"},
        {"the target holds files in place of the submodule, its folder empty",
         submodule_state([](Superproject &p) {
             fs::remove_all(p.top / "sub");
             p.top.mkdir("sub");
         }),
         "tree"},
        {"files where the target holds the submodule", submodule_state([](Superproject &p) {
             fs::remove_all(p.top / "sub");
             p.top.git({"checkout", "-q", "tree"});
         }),
         "main"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Git's twin is the state as made; ours a copy of it.
        auto model = c.make();
        Superproject ours(model->top);
        Superproject &theirs = *model;
        auto reply = switch_to(ours, c.target);
        if (!reply) {
            ADD_FAILURE() << reply.error();
            continue;
        }
        theirs.top.git({"switch", "-q", c.target});
        EXPECT_EQ(on_disk(ours.top), on_disk(theirs.top));
        EXPECT_EQ(writer_state::state(ours.top), writer_state::state(theirs.top));
    }
}

// Where git's switch refuses, or would remove a nested repository or write into one, the switch is
// refused with the paths named and what to do, and nothing changes.
TEST_F(SubmoduleSwitch, RefusesWhereGitWouldLoseWorkNamingThePaths) {
    struct Refusal {
        SubmoduleCase c;
        std::string named;  // in the refusal
        std::string remedy; // in the refusal
        bool git_refuses;   // else git's switch changes what is on disk in the nested folder
    };
    const std::vector<Refusal> refusals = {
        {{"a change to the gitlink staged", submodule_state([](Superproject &p) {
              p.in("sub", {"checkout", "-q", "HEAD~1"});
              p.top.git({"add", "sub"});
          }),
          "nosub"},
         "\"sub\"",
         "commit or unstage it first",
         true},
        {{"a file stands where the target's submodule goes", submodule_state([](Superproject &p) {
              p.top.git({"checkout", "-q", "nosub"});
              fs::remove_all(p.top / "sub");
              p.top.write("sub", "mine\n");
          }),
          "main"},
         "\"sub\"",
         "move it out of the way first",
         true},
        {{"the target holds a file in place of the submodule's empty folder",
          submodule_state([](Superproject &p) {
              fs::remove_all(p.top / "sub");
              p.top.mkdir("sub");
          }),
          "file"},
         "\"sub\"",
         "move it out of the way first",
         false},
        {{"the target holds a file in place of the submodule's files", submodule_state([](Superproject &) {}),
          "file"},
         "\"sub\"",
         "move it out of the project first",
         false},
        {{"the target holds files in place of the submodule's files", submodule_state([](Superproject &) {}),
          "tree"},
         "\"sub\"",
         "move it out of the project first",
         false},
        {{"the target adds a file inside a repository of its own",
          [] { return beside_repository("emb/new.txt"); }, "add"},
         "\"emb\"",
         "move it out of the project first",
         false},
        {{"the target holds a file where an ignored repository stands",
          [] {
              auto p = beside_repository("emb");
              p->top.write(".git/info/exclude", "emb\n");
              return p;
          },
          "add"},
         "\"emb\"",
         "move it out of the project first",
         false},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.c.name);
        auto model = r.c.make();
        Superproject ours(model->top);
        Superproject &theirs = *model;
        auto before = on_disk(ours.top);
        auto files = writer_state::files(ours.top);
        auto refused = switch_to(ours, r.c.target);
        if (refused) {
            ADD_FAILURE() << "switched";
            continue;
        }
        EXPECT_NE(refused.error().find(r.named), std::string::npos) << refused.error();
        EXPECT_NE(refused.error().find(r.remedy), std::string::npos) << refused.error();
        EXPECT_EQ(on_disk(ours.top), before);
        EXPECT_TRUE(writer_state::files(ours.top) == files);

        int code = theirs.top.git_status_code({"switch", "-q", r.c.target});
        if (r.git_refuses)
            EXPECT_NE(code, 0);
        else
            EXPECT_NE(on_disk(theirs.top), before) << "git's switch keeps the folder too";
    }
}
