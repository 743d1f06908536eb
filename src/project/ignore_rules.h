#pragma once
// The rules of one ignore file (.gitignore, .ignore, a repository's info/exclude, the user's global
// excludes file), compiled once and matched with git's semantics: the last matching pattern decides,
// "!" re-includes, a trailing "/" matches folders only, a pattern with an inner or leading "/" is
// anchored to the file's folder, "**" spans folders, "\" escapes, "[...]" classes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace project {

enum class IgnoreMatch : std::uint8_t { None, Ignore, Allow };

class IgnoreRules {
public:
    // Reads the text of an ignore file: one pattern a line, "#" comments, blank lines, a leading
    // UTF-8 byte-order mark and carriage returns before line feeds skipped, trailing spaces dropped
    // unless escaped.
    static IgnoreRules parse(std::string_view text);

    // `path` is relative to the folder that holds the ignore file, "/"-separated, never empty.
    IgnoreMatch match(std::string_view path, bool is_dir) const;

    bool empty() const { return patterns_.empty(); }

private:
    enum class Shape : std::uint8_t { Literal, Suffix, Glob };
    struct Pattern {
        std::string text;       // without "!" and the trailing "/"
        std::size_t literal;    // length of the leading run without wildcard characters
        Shape shape;            // how a name-only pattern is compared
        bool negated;
        bool folders_only;
        bool name_only;         // no "/" inside: matched against the last path component
    };
    std::vector<Pattern> patterns_;
};

// git's wildmatch: `?`, `*`, `**`, `[...]` with ranges, negation and [:class:], `\` escapes. With
// `pathname`, wildcards other than `**` do not cross "/".
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

} // namespace project
