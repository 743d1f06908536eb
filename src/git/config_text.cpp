// The text of a git configuration file, read strictly (see git_config_text.h).
#include "git/config_text.h"

#include "support/text.h"

namespace git {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// A dot is not accepted, so the name in "[a.b]" stops at the dot and the header's end check
// refuses it. A digit or "-" may begin a section name, while parse_config asks is_alpha first
// where a variable begins.
bool is_name_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '-';
}

// What follows "=": quotes joined, escapes read, comments and trailing blanks dropped.
std::optional<std::string> parse_value(std::string_view v) {
    std::size_t at = 0;
    // Only spaces are skipped: a tab right after "=" reaches the loop below and refuses the whole
    // text.
    while (at < v.size() && v[at] == ' ')
        ++at;
    std::string out;
    bool quote = false, quoted = false;
    // Unquoted spaces are counted, not written, until more text shows they are inside the value.
    // `a  "b c"  ; x` gives `a  b c`: the first two are written when the quote opens, the one in
    // quotes is copied directly, and the last two are dropped at the ";".
    std::size_t spaces = 0;
    for (; at < v.size(); ++at) {
        char c = v[at];
        // git turns a tab into a space where libgit2 keeps it; other control bytes are not text.
        if (static_cast<unsigned char>(c) < 0x20)
            return std::nullopt;
        if (!quote && (c == '#' || c == ';'))
            break;
        if (!quote && c == ' ') {
            // git drops blanks that follow only an empty quoted part; libgit2 keeps them.
            if (out.empty() && quoted)
                return std::nullopt;
            ++spaces;
            continue;
        }
        out.append(spaces, ' ');
        spaces = 0;
        if (c == '"') {
            quote = !quote;
            quoted = true;
        } else if (c == '\\') {
            // Stepping onto the escaped character here keeps it from the quote test above, so `\"`
            // adds a quote without opening or closing one.
            if (++at == v.size())
                return std::nullopt; // a continued line
            switch (v[at]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'b':
                out += '\b';
                break;
            case '"':
            case '\\':
                out += v[at];
                break;
            default:
                return std::nullopt;
            }
        } else {
            out += c;
        }
    }
    // A quote must close on its own line, since only one line is ever passed in.
    if (quote)
        return std::nullopt;
    return out;
}

// Whether only blanks follow `at`.
bool blank_from(std::string_view line, std::size_t at) {
    for (; at < line.size(); ++at)
        if (!is_blank(line[at]))
            return false;
    return true;
}

} // namespace

// All or nothing: one refused line discards the items already gathered. An empty text gives an
// empty list, which is not the same answer as none.
std::optional<std::vector<ConfigItem>> parse_config(std::string_view text) {
    // A byte order mark, carriage returns or NUL bytes: forms the two readers treat differently.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\r') != std::string_view::npos ||
        text.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<ConfigItem> items;
    std::optional<std::string> section;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline needs its own case: npos + 1 wraps to 0, so substr would
        // give back the same text and the loop would never end.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        std::size_t at = 0;
        while (at < line.size() && is_blank(line[at]))
            ++at;
        if (at == line.size() || line[at] == '#' || line[at] == ';')
            continue;
        if (line[at] == '[') {
            std::size_t start = ++at;
            while (at < line.size() && is_name_char(line[at]))
                ++at;
            if (at == start)
                return std::nullopt;
            // Only the section name is lowered; the subsection keeps its case. `[Branch "Main"]`
            // followed by `Merge = x` gives the key "branch.Main.merge".
            std::string name = support::ascii_lower(line.substr(start, at - start));
            // Tested before the subsection is read, so a conditional `[includeIf "..."]` is
            // refused as well as a plain include.
            if (name == "include" || name == "includeif")
                return std::nullopt; // more configuration from elsewhere
            if (at < line.size() && is_blank(line[at])) {
                while (at < line.size() && is_blank(line[at]))
                    ++at;
                if (at == line.size() || line[at] != '"')
                    return std::nullopt;
                std::size_t sub = ++at;
                while (at < line.size() && line[at] != '"') {
                    // With backslashes refused, the first quote met is certain to be the closing
                    // one.
                    if (line[at] == '\\' || static_cast<unsigned char>(line[at]) < 0x20)
                        return std::nullopt;
                    ++at;
                }
                if (at == line.size())
                    return std::nullopt;
                name += '.';
                name += line.substr(sub, at - sub);
                ++at;
            }
            // "[section.sub]" (the old form), or anything after the header: not read here.
            if (at == line.size() || line[at] != ']' || !blank_from(line, at + 1))
                return std::nullopt;
            section = std::move(name);
            continue;
        }
        // Refuses a variable ahead of the first header, which would have no section to build its
        // key from. `at` is within the line here, as blank lines were skipped above.
        if (!section || !is_alpha(line[at]))
            return std::nullopt;
        std::size_t start = at;
        while (at < line.size() && is_name_char(line[at]))
            ++at;
        std::string key = *section + "." + support::ascii_lower(line.substr(start, at - start));
        while (at < line.size() && is_blank(line[at]))
            ++at;
        // A bare name, even with a comment after it, has no value, while `name =` goes on to
        // parse_value and gets an empty string.
        if (at == line.size() || line[at] == '#' || line[at] == ';') {
            items.push_back({std::move(key), std::nullopt});
            continue;
        }
        if (line[at] != '=')
            return std::nullopt;
        auto value = parse_value(line.substr(at + 1));
        if (!value)
            return std::nullopt;
        // Repeated names are not merged: each adds an item, in the order of the text, so which one
        // counts is left to the caller.
        items.push_back({std::move(key), std::move(*value)});
    }
    return items;
}

} // namespace git
