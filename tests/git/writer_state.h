#pragma once
// What a git writer leaves in a repository, as git's command line reads it: the oracle of tests that
// run one of our writers and git's own command on copies of the same repository.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "git/impl.h"
#include "support/temp_repo.h"

namespace writer_state {

namespace fs = std::filesystem;

// The whole file, or nothing where it cannot be read.
inline std::string bytes_of(const fs::path &file) {
    return std::string(std::istreambuf_iterator<char>(std::ifstream(file, std::ios::binary).rdbuf()), {});
}

// A file's bytes on one line (line ends and backslashes escaped), so that a state compares and
// differs line by line, a file a line.
inline std::string one_line(const std::string &bytes) {
    std::string out;
    for (char c : bytes)
        out += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

// Every file below `root` with its bytes, the git folder's too (unless `git_folder` is false) but
// for its objects (a writer may write objects before it refuses, as git does): a refusal leaves each
// as it was and adds none.
inline std::map<std::string, std::string> files(const fs::path &root, bool git_folder = true) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto path = it->path().lexically_relative(root).string();
        if (path == ".git/objects" || (!git_folder && path == ".git"))
            it.disable_recursion_pending();
        else if (it->is_regular_file())
            out[path] = bytes_of(it->path());
    }
    return out;
}
inline std::map<std::string, std::string> files(const TempRepo &repo, bool git_folder = true) {
    return files(repo.root(), git_folder);
}

// HEAD, the index and every working file below `root`, untracked and ignored ones too, as they
// stand: what a refused switch leaves as it was. Nothing else of the git folder, where another git's
// lock comes and goes.
inline std::map<std::string, std::string> standing(const fs::path &root) {
    auto out = files(root, false);
    for (const char *own : {".git/HEAD", ".git/index"})
        out[own] = bytes_of(root / own);
    return out;
}

// What a writer leaves: the index with its marks and the status git lists next, as git's command line
// reads them; HEAD and the branches by their trees (commits made by us and by git differ in their
// dates) and parents; the working files.
inline std::string state(const TempRepo &repo) {
    std::string out = repo.git({"ls-files", "-t", "-s"}) + repo.git({"status", "--porcelain"});
    auto handle = repo.open();
    auto tree_of = [&](const char *name) {
        git_object *raw = nullptr;
        if (git_revparse_single(&raw, handle.get(), name) != 0)
            return std::string("none");
        std::unique_ptr<git_object, git::Deleter<git_object_free>> object(raw);
        auto *commit = reinterpret_cast<git_commit *>(raw);
        std::string text = git::oid_text(*git_commit_tree_id(commit));
        for (unsigned k = 0; k < git_commit_parentcount(commit); ++k)
            text += " " + git::oid_text(*git_commit_parent_id(commit, k));
        return text;
    };
    git_reference *raw_head = nullptr;
    if (git_reference_lookup(&raw_head, handle.get(), "HEAD") == 0) {
        git::Reference head(raw_head);
        if (git_reference_type(head.get()) == GIT_REFERENCE_SYMBOLIC)
            out += std::string("HEAD ") + git_reference_symbolic_target(head.get()) + "\n";
    }
    out += "HEAD " + tree_of("HEAD") + "\n";
    auto branches = git::local_branches(*handle).value();
    for (const auto &name : branches)
        out += name + " " + tree_of(("refs/heads/" + name).c_str()) + "\n";
    for (const auto &[path, bytes] : files(repo))
        if (!path.starts_with(".git/"))
            out += path + ": " + one_line(bytes) + "\n";
    return out;
}

// A copy of `from`, a repository with its working tree, in `to`.
inline void copy(const TempRepo &from, const TempRepo &to) {
    fs::copy(from.root(), to.root(), fs::copy_options::recursive);
}

} // namespace writer_state
