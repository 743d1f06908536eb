/*
 * Turns ignore-file text into an ordered list of patterns and asks that list whether one path is
 * ignored, re-included or not mentioned. `parse` does the analysis once per line: it strips the
 * markers into flags and records how much of the pattern is plain text. `match` then walks the
 * list from the end and settles what it can by comparing strings, going to `wildmatch` only where
 * wildcards remain. `wildmatch` runs `dowild`, which recurses through `Memo::sub` at each star and
 * shares one `Memo` per call. After `parse` the rules are only read.
 */
#include "project/ignore_rules.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace project {

namespace {

// NoMatch rules out only the start position just tried, so a star may try the next one. AbortAll
// means no later start can match either. AbortToStarStar means a single star was stopped by a "/",
// so only an enclosing star that may cross "/" can go on.
enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// The backslash counts as special, so a pattern with an escape is never compared as plain text
// with the backslash still in it. "]" needs no entry, since it has a meaning only after "[".
bool glob_special(char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

std::size_t literal_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !glob_special(s[i]))
        ++i;
    return i;
}

// The parameter is an unsigned char because the <cctype> functions are undefined for negative
// values, which a plain char can give for bytes above 127.
bool in_class(std::string_view name, unsigned char c) {
    if (name == "alnum")
        return std::isalnum(c);
    if (name == "alpha")
        return std::isalpha(c);
    if (name == "blank")
        return c == ' ' || c == '\t';
    if (name == "cntrl")
        return std::iscntrl(c);
    if (name == "digit")
        return std::isdigit(c);
    if (name == "graph")
        return std::isgraph(c);
    if (name == "lower")
        return std::islower(c);
    if (name == "print")
        return std::isprint(c);
    if (name == "punct")
        return std::ispunct(c);
    if (name == "space")
        return std::isspace(c);
    if (name == "upper")
        return std::isupper(c);
    return std::isxdigit(c); // the caller checked the name is "xdigit"
}

// Has to list the same names as `in_class`, which takes any name it does not test for as "xdigit".
bool known_class(std::string_view name) {
    static constexpr std::string_view names[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                                 "lower", "print", "punct", "space", "upper", "xdigit"};
    for (auto n : names)
        if (n == name)
            return true;
    return false;
}

// Declared ahead because `Memo::sub` and `dowild` call each other.
struct Memo;
Wild dowild(const char *p, const char *pe, const char *t, const char *te, bool pathname, Memo &memo);

// Outcomes of the sub-matches a "*" starts, keyed by pattern and text position. A sub-match depends
// on nothing else, so each one is worked out once: without this, runs like "**/**/**/" or
// "*/**/*/**/" retry the same tails once per way of splitting the folders between the stars, which
// grows exponentially with the path's depth. Ordinary patterns stay under the threshold and never
// touch the table.
struct Memo {
    const char *pattern;
    const char *text;
    std::size_t text_size;
    unsigned calls = 0;
    std::unordered_map<std::uint64_t, Wild> seen;

    Wild sub(const char *p, const char *pe, const char *t, const char *te, bool pathname) {
        // The count covers one whole `wildmatch` call, nested sub-matches included. The first 64
        // results are not stored, so a position met early may be worked out once more later.
        if (++calls <= 64)
            return dowild(p, pe, t, te, pathname, *this);
        // The text offset runs from 0 to text_size inclusive, hence the factor text_size + 1 to
        // keep keys distinct. With a text of 5 bytes, pattern offset 2 and text offset 3 give 2 *
        // 6 + 3 = 15. The ends and `pathname` stay the same throughout one `wildmatch` call, so
        // they need no place in the key.
        std::uint64_t key =
            static_cast<std::uint64_t>(p - pattern) * (text_size + 1) + static_cast<std::uint64_t>(t - text);
        if (auto it = seen.find(key); it != seen.end())
            return it->second;
        Wild result = dowild(p, pe, t, te, pathname, *this);
        seen.emplace(key, result);
        return result;
    }
};

// One step of the matcher over [p, pe) and [t, te). The abort results let a "*" stop trying
// further text positions once no position can match.
Wild dowild(const char *p, const char *pe, const char *t, const char *te, bool pathname, Memo &memo) {
    const char *const start = p;
    for (; p < pe; ++p, ++t) {
        // A star is let through because it can match nothing: "a*" matches "a". Anything else
        // needs a byte, and a later start would leave even less text.
        if (t == te && *p != '*')
            return Wild::AbortAll;
        unsigned char tc = t < te ? static_cast<unsigned char>(*t) : 0;
        unsigned char pc = static_cast<unsigned char>(*p);
        switch (pc) {
        case '\\':
            // A trailing backslash matches nothing.
            ++p;
            if (p == pe || static_cast<unsigned char>(*p) != tc)
                return Wild::NoMatch;
            continue;
        default:
            if (tc != pc)
                return Wild::NoMatch;
            continue;
        case '?':
            if (pathname && tc == '/')
                return Wild::NoMatch;
            continue;
        case '*': {
            bool match_slash = !pathname;
            if (p + 1 < pe && p[1] == '*') {
                const char *before = p - 1;
                while (p + 1 < pe && p[1] == '*')
                    ++p;
                const char *after = p + 1;
                // "**" spans folders only as a whole component: at the start or after a "/", and
                // at the end or before a "/".
                bool whole =
                    (before < start || *before == '/') &&
                    (after == pe || *after == '/' || (*after == '\\' && after + 1 < pe && after[1] == '/'));
                if (whole) {
                    // "a/**/b" also matches "a/b": try the "**/" as matching nothing first.
                    if (after < pe && *after == '/' &&
                        memo.sub(after + 1, pe, t, te, pathname) == Wild::Match)
                        return Wild::Match;
                    match_slash = true;
                } else {
                    match_slash = false;
                }
            }
            const char *rest = p + 1;
            if (rest == pe) {
                // A trailing "*" matches the remaining text unless it must cross a "/".
                if (!match_slash && std::memchr(t, '/', static_cast<std::size_t>(te - t)))
                    return Wild::NoMatch;
                return Wild::Match;
            }
            if (!match_slash && *rest == '/') {
                // "*/" matches one whole folder name.
                auto slash = static_cast<const char *>(std::memchr(t, '/', static_cast<std::size_t>(te - t)));
                if (!slash)
                    return Wild::NoMatch;
                t = slash;
                p = rest; // the loop steps over both "/"
                continue;
            }
            for (;;) {
                if (t == te)
                    break;
                if (!glob_special(*rest)) {
                    // Skip ahead to the next place where the literal after the star can start.
                    while (t < te && (match_slash || *t != '/') && *t != *rest)
                        ++t;
                    if (t == te || *t != *rest)
                        return Wild::NoMatch;
                }
                Wild m = memo.sub(rest, pe, t, te, pathname);
                // Match and AbortAll end the search for every star. AbortToStarStar is passed up
                // by a star that cannot cross "/", but one that can cross it ignores the result
                // and moves on.
                if (m != Wild::NoMatch) {
                    if (!match_slash || m != Wild::AbortToStarStar)
                        return m;
                } else if (!match_slash && *t == '/') {
                    return Wild::AbortToStarStar;
                }
                ++t;
            }
            return Wild::AbortAll;
        }
        case '[': {
            ++p;
            if (p == pe)
                return Wild::AbortAll;
            pc = static_cast<unsigned char>(*p);
            bool negated = pc == '!' || pc == '^';
            if (negated) {
                ++p;
                if (p == pe)
                    return Wild::AbortAll;
                pc = static_cast<unsigned char>(*p);
            }
            unsigned char prev = 0;
            bool matched = false;
            // The body runs before the test for "]", so a "]" in first place is a member of the
            // set: "[]a]" matches "]" or "a".
            do {
                if (p == pe)
                    return Wild::AbortAll;
                if (pc == '\\') {
                    ++p;
                    if (p == pe)
                        return Wild::AbortAll;
                    pc = static_cast<unsigned char>(*p);
                    if (tc == pc)
                        matched = true;
                } else if (pc == '-' && prev && p + 1 < pe && p[1] != ']') {
                    ++p;
                    pc = static_cast<unsigned char>(*p);
                    if (pc == '\\') {
                        ++p;
                        if (p == pe)
                            return Wild::AbortAll;
                        pc = static_cast<unsigned char>(*p);
                    }
                    if (tc <= pc && tc >= prev)
                        matched = true;
                    pc = 0; // a range does not start another range
                } else if (pc == '[' && p + 1 < pe && p[1] == ':') {
                    const char *s = p + 2;
                    const char *q = s;
                    while (q < pe && *q != ']')
                        ++q;
                    if (q == pe)
                        return Wild::AbortAll;
                    if (q - s < 1 || q[-1] != ':') {
                        // No ":]": the "[" is an ordinary member of the set.
                        pc = '[';
                        if (tc == pc)
                            matched = true;
                    } else {
                        // For "[:alpha:]", `s` is just after "[:" and `q` on the "]", 6 bytes on;
                        // taking off the closing ":" leaves the 5 of "alpha".
                        std::string_view name(s, static_cast<std::size_t>(q - s - 1));
                        if (!known_class(name))
                            return Wild::AbortAll;
                        if (in_class(name, tc))
                            matched = true;
                        p = q;
                        pc = 0;
                    }
                } else if (tc == pc) {
                    matched = true;
                }
                prev = pc;
                ++p;
                pc = p < pe ? static_cast<unsigned char>(*p) : 0;
            } while (p < pe && pc != ']');
            if (p == pe)
                return Wild::AbortAll;
            // With `pathname`, a set does not match "/" even when it lists it or is negated, so
            // "a[!b]c" does not match "a/c".
            if (matched == negated || (pathname && tc == '/'))
                return Wild::NoMatch;
            continue;
        }
        }
    }
    // Text left over is NoMatch, not an abort, because a later start may end exactly: "*a" against
    // "aba" fails from the first "a" and matches from the last.
    return t == te ? Wild::Match : Wild::NoMatch;
}

// Drops trailing spaces unless the last one is escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
    std::size_t keep = line.size();
    std::size_t last_space = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ') {
            if (last_space == std::string_view::npos)
                last_space = i;
        } else if (c == '\\') {
            ++i;
            if (i == line.size())
                return line;
            last_space = std::string_view::npos;
        } else {
            last_space = std::string_view::npos;
        }
    }
    if (last_space != std::string_view::npos)
        keep = last_space;
    return line.substr(0, keep);
}

} // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
    Memo memo{pattern.data(), text.data(), text.size()};
    return dowild(pattern.data(), pattern.data() + pattern.size(), text.data(), text.data() + text.size(),
                  pathname, memo) == Wild::Match;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
    IgnoreRules rules;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#')
            continue;
        // Has to come before the trimming, or the carriage return would hide the spaces in front
        // of it.
        if (line.back() == '\r')
            line.remove_suffix(1);
        line = trim_trailing_spaces(line);
        Pattern pattern{};
        if (!line.empty() && line.front() == '!') {
            pattern.negated = true;
            line.remove_prefix(1);
        }
        // Taken off before the search for "/" below, so "build/" still counts as a bare name and
        // matches a folder at any depth.
        if (!line.empty() && line.back() == '/') {
            pattern.folders_only = true;
            line.remove_suffix(1);
        }
        if (line.empty())
            continue;
        // Decided while the leading "/" is still there; without it "/build" would look like a bare
        // name and match in every folder.
        pattern.name_only = line.find('/') == std::string_view::npos;
        if (!pattern.name_only && line.front() == '/')
            line.remove_prefix(1); // anchored: the leading "/" only says so
        pattern.text.assign(line);
        pattern.literal = literal_length(line);
        if (pattern.literal == line.size())
            pattern.shape = Shape::Literal;
        else if (line.front() == '*' && literal_length(line.substr(1)) == line.size() - 1)
            pattern.shape = Shape::Suffix;
        else
            pattern.shape = Shape::Glob;
        rules.patterns_.push_back(std::move(pattern));
    }
    return rules;
}

// Tests only the item named by `path`, not the folders above it: with the rule "build/", the
// folder "build" gives Ignore but the file "build/x" gives None. A caller has to ask about the
// parent folders separately.
IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
    std::string_view name = path;
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
        name = path.substr(slash + 1);
    // Backwards, so the first hit is the last matching line of the file: after "*.log" and
    // "!keep.log", "keep.log" gives Allow.
    for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
        const Pattern &p = *it;
        if (p.folders_only && !is_dir)
            continue;
        bool hit;
        std::string_view pat = p.text;
        if (p.name_only) {
            switch (p.shape) {
            case Shape::Literal:
                hit = name == pat;
                break;
            case Shape::Suffix:
                hit = name.ends_with(pat.substr(1));
                break;
            default:
                hit = wildmatch(pat, name, false);
                break;
            }
        } else {
            // The literal head is compared first and the wildcard part matched on the rest, as git
            // does; a "**" right after that head therefore counts as the start of a component.
            std::size_t head = p.literal;
            if (head > path.size() || path.compare(0, head, pat, 0, head) != 0)
                hit = false;
            else if (head == pat.size())
                hit = head == path.size();
            else
                hit = wildmatch(pat.substr(head), path.substr(head), true);
        }
        if (hit)
            return p.negated ? IgnoreMatch::Allow : IgnoreMatch::Ignore;
    }
    return IgnoreMatch::None;
}

} // namespace project
