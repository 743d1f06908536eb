#pragma once
// The everyday states a user's repository is in when a git writer or a diff meets it, made in small
// repositories, and git's own command run on a copy of each as the oracle. The switch, staging and
// diff tables all draw their rows from here, so that each writer is held to git on the same states:
// edits the target changes or leaves alone, staged edits with later working edits, untracked,
// ignored and intent-to-add files, line-end and ident rules, a clean filter, a working-tree
// encoding (and one unset), distrusted file modes and settings kept in config.worktree, directly or
// by a conditional include.
//
// Rows run on a few threads at once. Every repository is made before the threads start, because a
// new fixture points libgit2's process-wide search path at its home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "git/impl.h"
#include "support/temp_repo.h"

namespace everyday {

namespace fs = std::filesystem;

// One file of a tree: its bytes and whether it is executable; or a link, `bytes` its target.
struct Entry {
    std::string bytes;
    bool executable = false;
    bool link = false;
    bool operator==(const Entry &) const = default;
};
using Tree = std::map<std::string, Entry>;

// ---- Settings

// A repository setting that changes how git turns working files into blobs and back. `configure`
// runs before the first commit; `attributes` is committed as ".gitattributes"; `working` gives the
// bytes a user's editor leaves on disk for a text (the encoding a working-tree-encoding asks for).
struct Setting {
    std::string name;
    std::function<void(const TempRepo &)> configure;
    std::string attributes;
    std::function<std::string(const std::string &)> working;

    std::string on_disk(const std::string &text) const { return working ? working(text) : text; }
};

// Settings kept in config.worktree, which git reads only where the repository asks for it.
inline void worktree_config(const TempRepo &r,
                            std::initializer_list<std::pair<const char *, const char *>> values) {
    r.git({"config", "core.repositoryformatversion", "1"});
    r.git({"config", "extensions.worktreeConfig", "true"});
    for (const auto &[key, value] : values)
        r.git({"config", "--worktree", key, value});
}

// Bare LF made CRLF: what an editor leaves where git would refuse to store LF text it cannot
// give back unchanged.
inline std::string crlf(const std::string &text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '\n' && (k == 0 || text[k - 1] != '\r'))
            out += '\r';
        out += text[k];
    }
    return out;
}

// The same text with each line end the other kind: CRLF made LF where it holds any, LF made CRLF
// otherwise; two bytes a character where it is UTF-16LE.
inline std::string line_ends_swapped(const std::string &bytes) {
    bool wide = !bytes.empty() && bytes.size() % 2 == 0;
    for (size_t k = 1; wide && k < bytes.size(); k += 2)
        wide = bytes[k] == '\0';
    const size_t unit = wide ? 2 : 1;
    const std::string lf = wide ? std::string("\n\0", 2) : "\n", cr = wide ? std::string("\r\0", 2) : "\r";
    const bool crlf_ends = bytes.find(cr + lf) != std::string::npos;
    std::string out;
    for (size_t k = 0; k < bytes.size(); k += unit) {
        const std::string one = bytes.substr(k, unit);
        if (crlf_ends && one == cr && bytes.compare(k + unit, unit, lf) == 0)
            continue;
        if (!crlf_ends && one == lf)
            out += cr;
        out += one;
    }
    return out;
}

inline std::string utf16le(const std::string &text) {
    std::string out;
    for (char c : text) {
        out += c;
        out += '\0';
    }
    return out;
}

// What the driver of "a filter driver" checks out: each line marked.
inline std::string marked(const std::string &text) {
    std::string out;
    for (size_t k = 0; k < text.size(); ++k) {
        if (k == 0 || text[k - 1] == '\n')
            out += 'x';
        out += text[k];
    }
    return out;
}

// Settings under which git converts a file by a program or an encoding this app does not run: a
// writer refuses such a file by name.
inline bool converts_unrun(std::string_view setting) {
    return setting == "a clean filter" || setting == "working-tree-encoding" || setting == "a filter driver";
}

inline const std::vector<Setting> &settings() {
    static const std::vector<Setting> all = {
        {"plain"},
        {"core.autocrlf=true",
         [](const TempRepo &r) {
             r.git({"config", "core.autocrlf", "true"});
         }},
        {"core.autocrlf=input",
         [](const TempRepo &r) {
             r.git({"config", "core.autocrlf", "input"});
         }},
        {"core.autocrlf=true with core.safecrlf",
         [](const TempRepo &r) {
             r.git({"config", "core.autocrlf", "true"});
             r.git({"config", "core.safecrlf", "true"});
         },
         "", crlf},
        {"text=auto", {}, "* text=auto\n"},
        {"eol=crlf", {}, "*.html text eol=crlf\n"},
        {"ident", {}, "*.html ident\n"},
        {"a clean filter",
         [](const TempRepo &r) {
             r.git({"config", "filter.up.clean", "tr a-z A-Z"});
             r.git({"config", "filter.up.smudge", "cat"});
         },
         "*.html filter=up\n"},
        {"working-tree-encoding", {}, "*.html text working-tree-encoding=UTF-16LE\n", utf16le},
        // Unset, not named: git converts nothing.
        {"-working-tree-encoding", {}, "*.html -working-tree-encoding\n"},
        {"core.fileMode=false",
         [](const TempRepo &r) {
             r.git({"config", "core.fileMode", "false"});
         }},
        {"core.autocrlf=true in config.worktree",
         [](const TempRepo &r) {
             worktree_config(r, {{"core.autocrlf", "true"}});
         }},
        // Read from a file config.worktree includes where the git folder is one named ".git", as
        // every row's (and its copies') is.
        {"core.autocrlf=true by an includeIf in config.worktree",
         [](const TempRepo &r) {
             worktree_config(r, {});
             r.write(".git/line-ends.config", "[core]\n\tautocrlf = true\n");
             r.git({"config", "--worktree", "includeIf.gitdir:.git.path", "line-ends.config"});
         }},
        {"core.fileMode=false in config.worktree",
         [](const TempRepo &r) {
             worktree_config(r, {{"core.fileMode", "false"}});
         }},
        // A driver that changes what is checked out: git runs it both ways, this app neither.
        {"a filter driver",
         [](const TempRepo &r) {
             r.git({"config", "filter.mark.smudge", "sed s/^/x/"});
             r.git({"config", "filter.mark.clean", "sed s/^x//"});
         },
         "*.html filter=mark\n", marked},
    };
    return all;
}

inline const Setting &setting(std::string_view name) {
    for (const auto &s : settings())
        if (s.name == name)
            return s;
    throw std::runtime_error("no setting " + std::string(name));
}

// ---- Writing trees

inline void put(const TempRepo &r, const Setting &setting, const std::string &path, const Entry &entry) {
    if (entry.link) {
        fs::create_directories((r / path).parent_path());
        if (fs::exists(fs::symlink_status(r / path)))
            fs::remove(r / path);
        fs::create_symlink(entry.bytes, r / path);
        return;
    }
    r.write(path, setting.on_disk(entry.bytes));
    fs::permissions(r / path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    entry.executable ? fs::perm_options::add : fs::perm_options::remove);
}

// Makes the working tree hold `tree` (every other tracked path removed) and commits it on the
// current branch.
inline void commit_tree(const TempRepo &r, const Setting &setting, const Tree &tree,
                        const std::string &message) {
    for (const auto &path : [&] {
             std::vector<std::string> tracked;
             std::string listed = r.git({"ls-files", "-z"});
             for (size_t at = 0; at < listed.size();) {
                 size_t end = listed.find('\0', at);
                 tracked.push_back(listed.substr(at, end - at));
                 at = end + 1;
             }
             return tracked;
         }())
        if (path != ".gitattributes" && !tree.contains(path))
            fs::remove(r / path);
    for (const auto &[path, entry] : tree) {
        // A file that becomes a folder, or a folder that becomes a file.
        for (fs::path up = fs::path(path).parent_path(); !up.empty(); up = up.parent_path())
            if (fs::is_regular_file(fs::symlink_status(r.root() / up)) ||
                fs::is_symlink(fs::symlink_status(r.root() / up)))
                fs::remove(r.root() / up);
        auto standing = fs::symlink_status(r / path);
        if (fs::is_directory(standing))
            fs::remove_all(r / path);
        else if (fs::is_symlink(standing) || entry.link)
            fs::remove(r / path);
        put(r, setting, path, entry);
    }
    r.git({"add", "-A"});
    r.git({"commit", "-q", "--allow-empty", "-m", message});
}

// A repository on `main` holding `base` under the setting, and, when given, a branch `target` one
// commit on with `target` as its tree (only its files; the attributes stay).
inline void make(const TempRepo &r, const Setting &setting, const Tree &base,
                 const std::optional<Tree> &target = std::nullopt) {
    r.git({"init", "-q", "-b", "main"});
    if (setting.configure)
        setting.configure(r);
    if (!setting.attributes.empty())
        r.write(".gitattributes", setting.attributes);
    commit_tree(r, setting, base, "base");
    if (target) {
        r.git({"checkout", "-q", "-b", "target"});
        commit_tree(r, setting, *target, "target");
        r.git({"checkout", "-q", "main"});
    }
}

// ---- The user's states

// What a user state acts on: one path, with its entry in the base (none: untracked there) and in
// the target (none: the target has no file there, or there is no target).
struct Place {
    const Setting &setting;
    std::string path;
    std::optional<Entry> base;
    std::optional<Entry> target;
};

struct UserState {
    std::string name;
    // Whether the state can stand at the place (a staged edit needs a tracked file, and so on).
    std::function<bool(const Place &)> fits;
    std::function<void(const TempRepo &, const Place &)> make;
};

inline const std::vector<UserState> &user_states() {
    auto tracked = [](const Place &p) { return p.base.has_value(); };
    auto untracked = [](const Place &p) { return !p.base.has_value(); };
    auto write = [](const TempRepo &r, const Place &p, const std::string &text) {
        put(r, p.setting, p.path, {text, p.base && p.base->executable});
    };
    static const std::vector<UserState> all = {
        {"untouched", [](const Place &) { return true; }, [](const TempRepo &, const Place &) {}},
        {"an edit", tracked, [=](const TempRepo &r, const Place &p) { write(r, p, "my edit\n"); }},
        {"a staged edit", tracked,
         [=](const TempRepo &r, const Place &p) {
             write(r, p, "my staged edit\n");
             r.git({"add", "--", p.path});
         }},
        {"a staged edit, then a working edit", tracked,
         [=](const TempRepo &r, const Place &p) {
             write(r, p, "my staged edit\n");
             r.git({"add", "--", p.path});
             write(r, p, "my later edit\n");
         }},
        {"an edit equal to the target",
         [](const Place &p) { return p.base && p.target && *p.base != *p.target; },
         [](const TempRepo &r, const Place &p) { put(r, p.setting, p.path, *p.target); }},
        {"an edit with CRLF line ends", tracked,
         [=](const TempRepo &r, const Place &p) { write(r, p, "one\r\ntwo\r\n"); }},
        // What an editor that keeps line ends of its own leaves in a file git checked out: the same
        // text, each line end the other kind, which a line-end rule may clean back to the blob.
        // git's refresh takes a size change as a change, whatever the content.
        {"line ends alone rewritten", [](const Place &p) { return p.base && !p.base->link; },
         [](const TempRepo &r, const Place &p) {
             fs::remove(r / p.path);
             r.git({"checkout", "--", p.path});
             r.write(p.path, line_ends_swapped(r.read(p.path)));
         }},
        {"emptied", tracked, [=](const TempRepo &r, const Place &p) { write(r, p, ""); }},
        {"deleted", tracked, [](const TempRepo &r, const Place &p) { fs::remove(r / p.path); }},
        {"a staged deletion", tracked,
         [](const TempRepo &r, const Place &p) {
             r.git({"rm", "-q", "--", p.path});
         }},
        {"made executable", tracked,
         [](const TempRepo &r, const Place &p) {
             fs::permissions(r / p.path, fs::perms::owner_exec, fs::perm_options::add);
         }},
        {"untracked", untracked, [=](const TempRepo &r, const Place &p) { write(r, p, "mine\n"); }},
        {"untracked and empty", untracked, [=](const TempRepo &r, const Place &p) { write(r, p, ""); }},
        {"ignored", untracked,
         [=](const TempRepo &r, const Place &p) {
             write(r, p, "ignored\n");
             std::ofstream(r / ".git/info/exclude", std::ios::app) << "/" << p.path << "\n";
         }},
        {"intent to add", untracked,
         [=](const TempRepo &r, const Place &p) {
             write(r, p, "new\n");
             r.git({"add", "-N", "--", p.path});
         }},
        {"a staged new file", untracked,
         [=](const TempRepo &r, const Place &p) {
             write(r, p, "new\n");
             r.git({"add", "--", p.path});
         }},
    };
    return all;
}

// What a link of the user's points at, outside the repository: a writer that follows the link
// changes it.
struct Outside {
    TempDir dir;
    fs::path file() const { return dir.path() / "victim.txt"; }
    fs::path folder() const { return dir.path() / "folder"; }
    Outside() {
        std::ofstream(file()) << "precious\n";
        fs::create_directory(folder());
    }
    // Nothing in it changed, nothing added.
    std::string contents() const {
        std::string out;
        for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
            out += fs::relative(entry.path(), dir.path()).string() + "\n";
        std::ifstream in(file());
        return out + std::string(std::istreambuf_iterator<char>(in), {});
    }
};
inline const Outside &outside() {
    static const Outside made;
    return made;
}

// States that stand against what the target holds, which a switch meets: a link of the user's
// where the target adds a file, and an index that holds the target's entry already.
inline const std::vector<UserState> &target_states() {
    auto untracked = [](const Place &p) { return !p.base.has_value() && p.target && !p.target->link; };
    auto link = [](const fs::path &to, bool ignored) {
        return [to, ignored](const TempRepo &r, const Place &p) {
            fs::create_directories((r / p.path).parent_path());
            fs::create_symlink(to, r / p.path);
            if (ignored)
                std::ofstream(r / ".git/info/exclude", std::ios::app) << "/" << p.path << "\n";
        };
    };
    auto differs = [](const Place &p) {
        return p.base && p.target && *p.base != *p.target && !p.target->link;
    };
    auto staged_target = [](const TempRepo &r, const Place &p) {
        put(r, p.setting, p.path, *p.target);
        r.git({"add", "--", p.path});
    };
    static const std::vector<UserState> all = {
        {"an ignored link to a file outside", untracked, link(outside().file(), true)},
        {"an untracked link to a file outside", untracked, link(outside().file(), false)},
        {"an ignored link to a folder outside", untracked, link(outside().folder(), true)},
        {"an untracked link to a folder outside", untracked, link(outside().folder(), false)},
        // git reads a folder's ignore files, and no exclude file, where a file replaces the folder.
        {"an ignored file beside it, by the folder's .gitignore",
         [](const Place &p) { return p.base.has_value() && p.path.find('/') != std::string::npos; },
         [](const TempRepo &r, const Place &p) {
             r.write((fs::path(p.path).parent_path() / "debug.log").string(), "ignored\n");
             r.write(".gitignore", "debug.log\n");
         }},
        {"an ignored file beside it, by info/exclude",
         [](const Place &p) { return p.base.has_value() && p.path.find('/') != std::string::npos; },
         [](const TempRepo &r, const Place &p) {
             r.write((fs::path(p.path).parent_path() / "debug.log").string(), "ignored\n");
             std::ofstream(r / ".git/info/exclude", std::ios::app) << "debug.log\n";
         }},
        {"staged as the target", differs, staged_target},
        {"staged as the target, then edited", differs,
         [=](const TempRepo &r, const Place &p) {
             staged_target(r, p);
             put(r, p.setting, p.path, {"my later edit\n", p.target->executable});
         }},
        {"staged as the target, then deleted", differs,
         [=](const TempRepo &r, const Place &p) {
             staged_target(r, p);
             fs::remove(r / p.path);
         }},
    };
    return all;
}

// Edits beside the row's path that every writer must carry through untouched: an edit of a
// committed file and an untracked file.
inline void bystanders(const TempRepo &r, const Setting &setting) {
    put(r, setting, "notes.html", {"my notes\n"});
    put(r, setting, "loose.html", {"my loose file\n"});
}
inline const Tree &bystander_base() {
    static const Tree tree = {{"notes.html", {"notes\n"}}};
    return tree;
}
// A target branch also adds a file of its own, as most branches do: a refusal must not take that as
// leave to touch every path.
inline const Tree &bystander_target() {
    static const Tree tree = {{"notes.html", {"notes\n"}}, {"added.html", {"added\n"}}};
    return tree;
}

// ---- What a target branch does to the path (the switch's rows)

struct TargetChange {
    std::string name;
    Tree base, target;
    std::string path; // where the user's state stands
};

inline const std::vector<TargetChange> &target_changes() {
    static const std::vector<TargetChange> all = {
        {"leaves it",
         {{"page.html", {"page\n"}}, {"other.html", {"other\n"}}},
         {{"page.html", {"page\n"}}, {"other.html", {"their other\n"}}},
         "page.html"},
        {"changes it", {{"page.html", {"page\n"}}}, {{"page.html", {"their page\n"}}}, "page.html"},
        {"adds it",
         {{"keep.html", {"keep\n"}}},
         {{"keep.html", {"keep\n"}}, {"page.html", {"their page\n"}}},
         "page.html"},
        {"removes it",
         {{"page.html", {"page\n"}}, {"keep.html", {"keep\n"}}},
         {{"keep.html", {"keep\n"}}},
         "page.html"},
        {"makes it executable", {{"page.html", {"page\n"}}}, {{"page.html", {"page\n", true}}}, "page.html"},
        {"makes it a folder",
         {{"page.html", {"page\n"}}},
         {{"page.html/inner.html", {"inner\n"}}},
         "page.html"},
        {"makes its folder a file",
         {{"page/inner.html", {"inner\n"}}},
         {{"page", {"their page\n"}}},
         "page/inner.html"},
        {"makes it a link",
         {{"page.html", {"page\n"}}, {"other.html", {"other\n"}}},
         {{"page.html", {"other.html", false, true}}, {"other.html", {"other\n"}}},
         "page.html"},
    };
    return all;
}

// ---- Reading a repository as git does

// Runs git without the optional lock with which it would refresh and rewrite the index.
inline std::string git_text(const TempRepo &r, std::vector<std::string> args) {
    args.insert(args.begin(), "--no-optional-locks");
    return r.git(std::move(args));
}

// The files and links of the working tree (untracked and ignored ones too), each with its mode and
// bytes; the git folder's HEAD, index and every lock file with theirs.
inline std::map<std::string, std::string> standing(const TempRepo &r) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(r.root()); it != fs::recursive_directory_iterator();
         ++it) {
        auto path = fs::relative(it->path(), r.root()).string();
        if (path == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_symlink())
            out[path] = "link -> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            out[path] =
                std::string((fs::status(it->path()).permissions() & fs::perms::owner_exec) != fs::perms::none
                                ? "100755 "
                                : "100644 ") +
                r.read(path);
    }
    for (auto it = fs::recursive_directory_iterator(r / ".git"); it != fs::recursive_directory_iterator();
         ++it) {
        auto path = fs::relative(it->path(), r.root()).string();
        if (path == ".git/objects" || path == ".git/logs")
            it.disable_recursion_pending();
        else if (it->is_regular_file() && (path == ".git/HEAD" || path == ".git/index" ||
                                           path.ends_with(".lock") || path.starts_with(".git/refs/heads/")))
            out[path] = r.read(path);
    }
    return out;
}

// What git's own commands make of a repository, in a form two copies of it can be compared by:
// HEAD and the branches by their trees, the index's entries (with the sides of a conflict and what
// undoing a resolution would bring back), git's status with untracked and ignored files, and every
// working file with its mode.
inline std::string logical(const TempRepo &r) {
    std::string out;
    {
        auto handle = r.open();
        auto tree_of = [&](const std::string &name) {
            git_object *raw = nullptr;
            if (git_revparse_single(&raw, handle.get(), (name + "^{tree}").c_str()) != 0)
                return std::string("none");
            std::string text = git::oid_text(*git_object_id(raw));
            git_object_free(raw);
            return text;
        };
        git_reference *head = nullptr;
        if (git_reference_lookup(&head, handle.get(), "HEAD") == 0) {
            out += "HEAD " +
                   std::string(git_reference_type(head) == GIT_REFERENCE_SYMBOLIC
                                   ? git_reference_symbolic_target(head)
                                   : "detached") +
                   "\n";
            git_reference_free(head);
        }
        for (const char *name : {"HEAD", "main", "target"})
            out += std::string(name) + " " + tree_of(name) + "\n";
    }
    out += git_text(r, {"ls-files", "-s"}) + git_text(r, {"ls-files", "--resolve-undo"}) +
           git_text(r, {"status", "--porcelain=v2", "--untracked-files=all", "--ignored"});
    for (const auto &[path, value] : standing(r))
        if (!path.starts_with(".git/"))
            out += path + ": " + value + "\n";
    return out;
}

// Repositories made once and copied into each row that starts from them: making one takes a dozen
// git commands, copying it none. A copy's index is refreshed, as git's next command would, so that
// its entries are stat-clean as in the repository it was copied from.
class Made {
public:
    // Makes `ours` a copy of what `make` builds for `key`; the first row to ask builds it.
    void copy(const std::string &key, const TempRepo &ours,
              const std::function<void(const TempRepo &)> &make) {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(mutex_);
            auto &held = slots_[key];
            if (!held)
                held = std::make_shared<Slot>(dir_.path() / std::to_string(slots_.size()));
            slot = held;
        }
        // A mutex rather than std::call_once, whose exceptions libstdc++ cannot carry out of a
        // waiting thread: a make that throws fails every row that starts from it.
        std::lock_guard hold(slot->mutex);
        if (!slot->failure.empty())
            throw std::runtime_error(slot->failure);
        if (!slot->built) {
            try {
                make(ours);
            } catch (const std::exception &e) {
                slot->failure = "cannot make " + key + ": " + e.what();
                throw;
            }
            fs::copy(ours.root(), slot->path, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            slot->built = true;
            return;
        }
        fs::copy(slot->path, ours.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ours.git_status_code({"update-index", "-q", "--refresh"});
    }

private:
    struct Slot {
        explicit Slot(fs::path at) : path(std::move(at)) {}
        std::mutex mutex;
        fs::path path;
        bool built = false;
        std::string failure;
    };
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Slot>> slots_;
    TempDir dir_;
};

// ---- Rows

// A row's repository and its twin, where git's own command runs.
struct Pair {
    TempRepo ours{false};
    TempRepo twin{false};
    // Copies ours, once made, into the twin: files, links and modes.
    void twin_up() const {
        fs::copy(ours.root(), twin.root(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
};

// Runs `row(k, pair)` for each of `count` rows on a few threads, each with a fresh pair of empty
// folders; a row that throws fails with its text. The row names itself with SCOPED_TRACE.
inline void run(std::size_t count, const std::function<void(std::size_t, Pair &)> &row) {
    std::vector<std::unique_ptr<Pair>> pairs;
    pairs.reserve(count);
    for (std::size_t k = 0; k < count; ++k)
        pairs.push_back(std::make_unique<Pair>());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k; (k = next++) < count;) {
            try {
                row(k, *pairs[k]);
            } catch (const std::exception &e) {
                ADD_FAILURE() << "row " << k << ": " << e.what();
            }
            pairs[k].reset();
        }
    };
    unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 6u);
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (auto &t : pool)
        t.join();
}

// Our writer's outcome held to git's on the twin. Where git went through, ours went through to the
// same state, or refused and left everything standing as `before`; where git refused, ours refused
// and left everything standing. `refused` is our refusal's text, or none where ours went through.
// With `refusal_allowed` false, a refusal where git went through fails too, unless the refusal
// passes it (one that names a conversion git runs and this app does not).
inline void expect_as_git(const Pair &pair, const std::map<std::string, std::string> &before,
                          const std::optional<std::string> &refused, bool git_went_through,
                          const std::function<bool(const std::string &)> &refusal_allowed = {}) {
    if (refused) {
        EXPECT_TRUE(standing(pair.ours) == before)
            << "refused (" << *refused << ") but changed the repository:\n"
            << logical(pair.ours);
        if (git_went_through && refusal_allowed)
            EXPECT_TRUE(refusal_allowed(*refused)) << "git went through, ours refused: " << *refused;
        return;
    }
    EXPECT_TRUE(git_went_through) << "git refused, ours went through";
    if (git_went_through)
        EXPECT_EQ(logical(pair.ours), logical(pair.twin));
    for (const auto &[path, bytes] : standing(pair.ours))
        EXPECT_FALSE(path.ends_with(".lock")) << path << " left behind";
}

} // namespace everyday
