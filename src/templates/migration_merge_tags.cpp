// Merge tags between the providers' dialects: one left-to-right scan, each tag resolved to a
// provider-neutral name and written again in the destination's form.
#include <array>
#include <set>

#include "templates/migration.h"
#include "support/unicode.h"

namespace providers::migration {
namespace {

// Converts a template's text by copying plain stretches and replacing each tag it meets. For every
// tag, convert passes the trimmed inner text through source_name and alias, then writes either the
// destination's unsubscribe tag or, once plain_name has accepted the name, the output of render.
// The names are views into the input text or into string literals, so the input must outlive the
// scan. One tag that can't be mapped fails the whole conversion, and no partial text is returned.
struct Pair {
    std::string_view open;
    std::string_view close;
};
// In priority order: at equal positions the earlier pair wins, so "{{{" beats "{{".
constexpr std::array<Pair, 4> PAIRS{{{"*|", "|*"}, {"{{{", "}}}"}, {"{{", "}}"}, {"{%", "%}"}}};
// Must stay in the order of PAIRS, because convert casts an array index straight to this enum.
enum PairIndex { STAR, TRIPLE, DOUBLE, PERCENT };

// Marker for an unsubscribe link in any dialect. The '@' keeps it apart from ordinary names, since
// plain_name accepts no such character.
constexpr std::string_view UNSUBSCRIBE = "@unsubscribe";
constexpr std::string_view UNSUPPORTED = "migration_unsupported_merge_tag";

// Removes the prefix at most once and returns other text unchanged, so "person.city" and "city"
// both come out as "city".
std::string_view strip(std::string_view text, std::string_view prefix) {
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// The source dialect's reading of a tag's trimmed inner text.
Result<std::string_view> source_name(std::string_view source, PairIndex pair, std::string_view inner) {
    // Only these two unsubscribe forms are understood between "{%" and "%}". Any other statement,
    // such as a condition or a loop, stops the conversion, as it has no neutral name.
    if (pair == PERCENT) {
        if (source == "klaviyo" && inner == "unsubscribe_link")
            return UNSUBSCRIBE;
        if (source == "customer_io" && inner == "unsubscribe_url")
            return UNSUBSCRIBE;
        return fail(std::string(UNSUPPORTED));
    }
    if (source == "klaviyo" && pair == DOUBLE)
        return strip(inner, "person.");
    if (source == "customer_io" && pair == DOUBLE)
        return strip(inner, "customer.");
    if (source == "brevo" && pair == DOUBLE) {
        if (inner == "unsubscribe")
            return UNSUBSCRIBE;
        // Both prefixes are read but render writes only "params.", so "{{ contact.city }}"
        // converted from brevo to brevo becomes "{{ params.city }}".
        return inner.starts_with("contact.") ? strip(inner, "contact.") : strip(inner, "params.");
    }
    if (source == "resend" && pair == TRIPLE) {
        if (inner == "RESEND_UNSUBSCRIBE_URL")
            return UNSUBSCRIBE;
        if (inner == "EMAIL")
            return std::string_view("email");
        if (inner == "FIRST_NAME")
            return std::string_view("first_name");
        if (inner == "LAST_NAME")
            return std::string_view("last_name");
    }
    // Has to be matched here: the colon and the space in this text would make plain_name refuse it
    // later.
    if (source == "helo" && pair == TRIPLE && inner == "helo: unsubscribe")
        return UNSUBSCRIBE;
    if (source == "beehiiv" && pair == DOUBLE && inner == "unsubscribe_url")
        return UNSUBSCRIBE;
    if (source == "mailchimp" && pair == STAR) {
        if (inner == "FNAME")
            return std::string_view("first_name");
        if (inner == "LNAME")
            return std::string_view("last_name");
        if (inner == "EMAIL")
            return std::string_view("email");
        if (inner == "UNSUB")
            return UNSUBSCRIBE;
    }
    // A delimiter that is unusual for the source is not refused here. The inner text goes on as it
    // stands, and alias and plain_name decide whether it is usable.
    return inner;
}

// Runs for every source after its prefix is gone: brevo's "contact.FIRSTNAME" is stripped to
// "FIRSTNAME" and becomes "first_name" here. The match is exact and case-sensitive.
std::string_view alias(std::string_view name) {
    if (name == "FNAME" || name == "FIRSTNAME")
        return "first_name";
    if (name == "LNAME" || name == "LASTNAME")
        return "last_name";
    if (name == "EMAIL")
        return "email";
    return name;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool plain_name(std::string_view name) {
    // The empty test comes first because name[0] and back() need a character. "a.b" and "_x" pass;
    // "", "1a", ".a", "a." and "a..b" don't. Filters fail as well, as in "city | upper", because
    // of the space and the bar.
    if (name.empty() || !(ascii_letter(name[0]) || name[0] == '_') || name.back() == '.' ||
        name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.')
            return false;
    return true;
}

// Called only when an unsubscribe tag turns up, so a template without one can still go to a
// destination that has no mapping.
Result<std::string_view> unsubscribe_tag(std::string_view destination) {
    if (destination == "klaviyo")
        return std::string_view("{% unsubscribe_link %}");
    if (destination == "customer_io")
        return std::string_view("{% unsubscribe_url %}");
    if (destination == "brevo")
        return std::string_view("{{ unsubscribe }}");
    if (destination == "resend")
        return std::string_view("{{{ RESEND_UNSUBSCRIBE_URL }}}");
    if (destination == "mailchimp")
        return std::string_view("*|UNSUB|*");
    if (destination == "helo")
        return std::string_view("{{{ helo: unsubscribe }}}");
    if (destination == "beehiiv")
        return std::string_view("{{ unsubscribe_url }}");
    return fail("migration_unsubscribe_mapping_required");
}

void render(std::string &out, std::string_view destination, std::string_view name) {
    auto wrap = [&](std::string_view before, std::string_view middle, std::string_view after) {
        out += before;
        out += middle;
        out += after;
    };
    if (destination == "klaviyo")
        return wrap("{{ person.", name, " }}");
    if (destination == "customer_io")
        return wrap("{{ customer.", name, " }}");
    if (destination == "brevo")
        return wrap("{{ params.", name, " }}");
    // These two have their own spelling for three names: "first_name" becomes "{{{ FIRST_NAME }}}"
    // for resend and "*|FNAME|*" for mailchimp. Other names keep their neutral form.
    if (destination == "resend" || destination == "mailchimp") {
        const bool resend = destination == "resend";
        std::string_view own = name;
        if (name == "email")
            own = "EMAIL";
        else if (name == "first_name")
            own = resend ? "FIRST_NAME" : "FNAME";
        else if (name == "last_name")
            own = resend ? "LAST_NAME" : "LNAME";
        return resend ? wrap("{{{ ", own, " }}}") : wrap("*|", own, "|*");
    }
    wrap("{{ ", name, " }}");
}

} // namespace

Result<Converted> convert(std::string_view text, std::string_view source, std::string_view destination) {
    if (text.size() > CONVERT_LIMIT)
        return fail("migration_template_too_large");
    Converted result;
    result.text.reserve(text.size());
    std::set<std::string, std::less<>> variables;
    // The next occurrence of each opening delimiter at or after the scan, searched again only once
    // the scan has passed it: a delimiter that never occurs is looked for once, not at every tag.
    std::array<std::optional<std::size_t>, PAIRS.size()> next;
    std::array<bool, PAIRS.size()> searched{};
    std::size_t at = 0;
    while (true) {
        std::optional<std::size_t> best_position;
        std::size_t best = 0;
        for (std::size_t i = 0; i < PAIRS.size(); ++i) {
            // Positions behind the scan are stale. In "{{{ a }}} {{ b }}" both "{{{" and "{{" are
            // first found at 0; after the triple tag the scan stands at 9, so both are searched
            // again.
            if (!searched[i] || (next[i] && *next[i] < at)) {
                next[i] = support::find_bytes(text, PAIRS[i].open, at);
                searched[i] = true;
            }
            if (next[i] && (!best_position || *next[i] < *best_position)) {
                best_position = next[i];
                best = i;
            }
        }
        if (!best_position) {
            result.text.append(text.substr(at));
            break;
        }
        const Pair &pair = PAIRS[best];
        result.text.append(text.substr(at, *best_position - at));
        const std::size_t inner_start = *best_position + pair.open.size();
        // The first matching close ends the tag, so tags don't nest. An opening delimiter without
        // a close is an error, not literal text.
        auto close = support::find_bytes(text, pair.close, inner_start);
        if (!close)
            return fail(std::string(UNSUPPORTED));
        std::string_view inner = support::trim_unicode(text.substr(inner_start, *close - inner_start));
        std::string_view name = alias(LX_TRY(source_name(source, PairIndex(best), inner)));
        if (name == UNSUBSCRIBE) {
            result.text += LX_TRY(unsubscribe_tag(destination));
        } else {
            // Dotted names such as "address.city" are refused for mailchimp and resend, while the
            // other destinations keep the dots.
            if (!plain_name(name) || ((destination == "mailchimp" || destination == "resend") &&
                                      name.find('.') != std::string_view::npos))
                return fail(std::string(UNSUPPORTED));
            render(result.text, destination, name);
            // The set drops duplicates and sorts the names. Resend's three built-in names are left
            // out, though for other destinations the same names are recorded.
            if (!(destination == "resend" &&
                  (name == "email" || name == "first_name" || name == "last_name")))
                variables.emplace(name);
        }
        at = *close + pair.close.size();
    }
    result.variables.assign(variables.begin(), variables.end());
    return result;
}

} // namespace providers::migration
