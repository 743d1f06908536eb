// Which paths a sparse checkout holds, read as git reads its definition: one pass over the
// patterns file, kept as sorted folder lists in cone form or as compiled ignore-file patterns.
#include "git/sparse_checkout.h"

#include <algorithm>
#include <cctype>

#include "git/impl.h"
#include "git/objects.h"
#include "support/text.h"

namespace git {

namespace {

// A cone pattern's path as git keeps it: escapes taken out.
std::string unescaped(std::string_view pattern) {
    // A backslash is dropped and the character after it is taken literally, so `/a\*b` becomes
    // `/a*b` and a doubled backslash becomes one. A lone backslash at the very end has nothing to
    // escape and stays.
    std::string out;
    for (std::size_t k = 0; k < pattern.size(); ++k) {
        if (pattern[k] == '\\' && k + 1 < pattern.size())
            ++k;
        out += pattern[k];
    }
    return out;
}

bool glob_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

struct Cone {
    bool full = false;
    std::vector<std::string> recursive, parents;
};

// git's reading of cone patterns: "/*" and "!/*/", each folder in full ("/a/b/") and the folders on
// the way to one, of which only the files are in ("!/a/*/" after "/a/"). Anything else turns cone
// matching off (none), and git then matches the same lines as ignore-file patterns.
std::optional<Cone> cone_patterns(std::string_view text) {
    Cone cone;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        // Trailing spaces do not count, except one escaped by a backslash, which belongs to the
        // name.
        while (!line.empty() && line.back() == ' ' && !(line.size() > 1 && line[line.size() - 2] == '\\'))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        bool negative = line.front() == '!';
        if (negative)
            line.remove_prefix(1);
        bool folder = line.ends_with('/');
        if (folder)
            line.remove_suffix(1);
        if (negative && folder && line == "/*") {
            cone.full = false;
            continue;
        }
        if (!negative && !folder && line == "/*") {
            cone.full = true;
            continue;
        }
        // A bare "/" has been reduced to nothing by now, so it fails the length test as well and
        // ends cone form.
        if (line.size() < 2 || line.front() != '/' || line.find("**") != std::string_view::npos)
            return std::nullopt;
        // A glob character passes in three cases only: it follows a backslash, it is a backslash
        // that escapes another one, or it is a "*" that makes up the whole last component. The
        // scan starts at 1 because the first character is known to be "/", which also keeps
        // `line[k - 1]` in range.
        for (std::size_t k = 1; k < line.size(); ++k) {
            char c = line[k], prev = line[k - 1];
            char next = k + 1 < line.size() ? line[k + 1] : '\0';
            if (!glob_special(c) || prev == '\\' || (c == '\\' && glob_special(next)) ||
                (prev == '/' && c == '*' && next == '\0'))
                continue;
            return std::nullopt;
        }
        if (line.size() > 2 && line.ends_with("/*")) {
            if (!negative)
                return std::nullopt;
            std::string parent = unescaped(line.substr(0, line.size() - 2));
            auto it = std::find(cone.recursive.begin(), cone.recursive.end(), parent);
            if (it == cone.recursive.end())
                return std::nullopt;
            cone.recursive.erase(it);
            cone.parents.push_back(std::move(parent));
            continue;
        }
        if (negative)
            return std::nullopt;
        std::string path = unescaped(line);
        // A folder already narrowed to its files cannot be listed in full again.
        if (std::find(cone.parents.begin(), cone.parents.end(), path) != cone.parents.end())
            return std::nullopt;
        cone.recursive.push_back(std::move(path));
    }
    // A text with no patterns also gets here, with `full` false and empty lists: only the files at
    // the top are then in.
    return cone;
}

} // namespace

std::optional<ConfigView> worktree_settings(const ConfigSource &config, const fs::path &git_dir) {
    if (config.reads_worktree_file() || !config.flag("extensions.worktreeconfig", false))
        return std::nullopt;
    // The caller may hold nothing but a ConfigSource, so the library is set up here before its
    // first call.
    ensure_libgit2();
    fs::path file = git_dir / "config.worktree";
    std::error_code ec;
    git_config *raw = nullptr;
    // `symlink_status` does not follow links, so a link in this place is not opened.
    if (fs::is_regular_file(fs::symlink_status(file, ec)) && git_config_open_ondisk(&raw, file.c_str()) == 0)
        return ConfigView{Config(raw)};
    git_error_clear();
    return std::nullopt;
}

SparseCheckout SparseCheckout::of(const ConfigSource &config, const fs::path &git_dir) {
    SparseCheckout checkout;
    bool cone = config.flag("core.sparsecheckoutcone", false);
    checkout.on_ = config.flag("core.sparsecheckout", false);
    checkout.ignorecase_ = config.flag("core.ignorecase", false);
    if (auto worktree = worktree_settings(config, git_dir)) {
        // The value read so far is passed as the default, so a setting missing from the worktree's
        // file keeps the repository's.
        checkout.on_ = worktree->flag("core.sparsecheckout", checkout.on_);
        cone = worktree->flag("core.sparsecheckoutcone", cone);
    }
    if (!checkout.on_)
        return checkout;
    std::string text;
    if (read_file(git_dir / "info" / "sparse-checkout", 16u << 20, false, text) != FileRead::Read)
        return checkout; // git takes every path when it has no patterns
    // Folding the whole text once is enough because `includes` folds each path the same way; both
    // sides must change together.
    if (checkout.ignorecase_)
        text = support::ascii_lower(text);
    checkout.everything_ = false;
    // When the lines are not in cone form, `cone_` stays false even with the setting on, and
    // `cone()` tells callers so.
    if (auto parsed = cone ? cone_patterns(text) : std::nullopt) {
        checkout.cone_ = true;
        checkout.everything_ = parsed->full;
        checkout.recursive_ = std::move(parsed->recursive);
        checkout.parents_ = std::move(parsed->parents);
        // `includes` searches both lists with `binary_search`, which needs them sorted.
        std::sort(checkout.recursive_.begin(), checkout.recursive_.end());
        std::sort(checkout.parents_.begin(), checkout.parents_.end());
    } else {
        checkout.patterns_ = project::IgnoreRules::parse(text);
    }
    return checkout;
}

SparseCheckout SparseCheckout::of(git_repository &repo) {
    git_config *raw = nullptr;
    if (git_repository_config_snapshot(&raw, &repo) < 0) {
        git_error_clear();
        // The default object reports the checkout as off and holds every path.
        return {};
    }
    ConfigView config{Config(raw)};
    return of(config, git_folder(repo));
}

bool SparseCheckout::includes(std::string_view given) const {
    if (everything_ || given.empty())
        return true;
    std::string folded = ignorecase_ ? support::ascii_lower(given) : std::string(given);
    if (!cone_) {
        // The path as a file, then each folder above it, until a pattern decides.
        std::string_view path = folded;
        for (bool folder = false; !path.empty(); folder = true) {
            switch (patterns_.match(path, folder)) {
            // The matcher is built for ignore files, so its answers read the other way round here:
            // a matching pattern puts the path in, a negated one leaves it out. For "a/b/c.txt"
            // the tries are the file, then "a/b" and "a" as folders.
            case project::IgnoreMatch::Ignore:
                return true;
            case project::IgnoreMatch::Allow:
                return false;
            case project::IgnoreMatch::None:
                break;
            }
            auto slash = path.rfind('/');
            path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        }
        return false;
    }
    // The leading "/" matches the form of the stored lists and guarantees that `rfind` below finds
    // a slash.
    std::string path = "/" + folded;
    auto has = [](const std::vector<std::string> &list, std::string_view key) {
        return std::binary_search(list.begin(), list.end(), key);
    };
    if (has(recursive_, path))
        return true;
    auto slash = path.rfind('/');
    if (slash == 0)
        return true; // every file at the top is in
    std::string_view parent(path.data(), slash);
    if (has(parents_, parent))
        return true;
    // Climbs one folder at a time: "/a/b/c/f" tests "/a/b/c", "/a/b" and "/a", then stops at the
    // slash in position 0.
    for (; slash != 0; slash = parent.rfind('/')) {
        parent = std::string_view(path.data(), slash);
        if (has(recursive_, parent))
            return true;
    }
    return false;
}

std::string SparseCheckout::widening(std::string_view path) const {
    auto slash = path.rfind('/');
    // "a/b/c.txt" gives "a/b" here and "/a/b/" in the other form; a file at the top gives its own
    // name, or "/" and its name.
    if (cone_)
        return std::string(slash == std::string_view::npos ? path : path.substr(0, slash));
    if (slash == std::string_view::npos)
        return "/" + std::string(path);
    return "/" + std::string(path.substr(0, slash)) + "/";
}

std::string command_word(std::string_view word) {
    auto plain = [](char c) {
        // The cast keeps bytes beyond ASCII from reaching `isalnum` as negative values, which is
        // undefined behaviour.
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("._/-+@=,:%").find(c) != std::string_view::npos;
    };
    if (!word.empty() && std::all_of(word.begin(), word.end(), plain))
        return std::string(word);
    // An empty word comes here too and becomes '', so it still counts as an argument. Nothing can
    // be escaped inside single quotes, so a quote closes them, adds an escaped one and opens them
    // again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : word)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace git
