/*
 * Scans text once from left to right, turns double-brace tags into upper-case triple-brace names,
 * and works out which of those names a template must still declare. prepare records the names in a
 * map owned by the caller, so several texts can share one set of names and a clash between them is
 * found. added_variables then merges that map with the declarations the template already has.
 */
#include "templates/resend.h"

#include <array>

#include "support/unicode.h"

namespace providers::resend {

namespace {

constexpr std::string_view UNSUPPORTED = "template_variables_unsupported";

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Looser than path_name in that a digit may come first and hyphens are allowed, but a dot is not.
// The case is left as it is.
bool triple_name(std::string_view inner) {
    if (inner.empty())
        return false;
    for (char c : inner)
        if (!ascii_letter(c) && !ascii_digit(c) && c != '_' && c != '-')
            return false;
    return true;
}

// "a.b_c" -> "A_B_C"; none when a segment is empty or not an identifier.
std::optional<std::string> path_name(std::string_view inner) {
    std::string name;
    // Still true at a dot, it means an empty segment, as in "a..b". Still true after the loop, it
    // means empty input or a dot at the end.
    bool segment_start = true;
    for (char c : inner) {
        if (c == '.') {
            if (segment_start)
                return std::nullopt;
            segment_start = true;
            name += '_';
            continue;
        }
        bool ok =
            segment_start ? (ascii_letter(c) || c == '_') : (ascii_letter(c) || ascii_digit(c) || c == '_');
        if (!ok)
            return std::nullopt;
        segment_start = false;
        name += (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    }
    if (segment_start)
        return std::nullopt;
    // "first_name" becomes FIRST_NAME, which is reserved, so it gets the prefix. "contact" becomes
    // CONTACT, which is not in the list, and stays unprefixed.
    if (reserved(name))
        name = "LANTERNIX_" + name;
    return name;
}

} // namespace

bool reserved(std::string_view name) {
    static constexpr std::array<std::string_view, 6> NAMES = {
        "this", "EMAIL", "contact", "LAST_NAME", "FIRST_NAME", "RESEND_UNSUBSCRIBE_URL"};
    for (auto n : NAMES)
        if (n == name)
            return true;
    return false;
}

// On failure the map may already hold names from earlier tags, so the caller should drop it along
// with the text.
Result<std::string> prepare(std::string_view text, Variables &variables) {
    if (text.find("{%") != std::string_view::npos || text.find("*|") != std::string_view::npos)
        return fail(std::string(UNSUPPORTED));
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        auto open = text.find("{{", pos);
        if (open == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, open - pos));
        bool triple = open + 2 < text.size() && text[open + 2] == '{';
        std::string_view closer = triple ? "}}}" : "}}";
        // The opener is as long as the closer, so one size serves both: for a tag at offset 0 the
        // inner text starts at 2 or at 3.
        auto inner_start = open + closer.size();
        auto close = text.find(closer, inner_start);
        if (close == std::string_view::npos)
            return fail(std::string(UNSUPPORTED));
        auto inner = support::trim_unicode(text.substr(inner_start, close - inner_start));
        std::string name;
        if (triple) {
            if (!triple_name(inner))
                return fail(std::string(UNSUPPORTED));
            name = std::string(inner);
            out.append(text.substr(open, close + closer.size() - open));
        } else {
            auto converted = path_name(inner);
            if (!converted)
                return fail(std::string(UNSUPPORTED));
            name = std::move(*converted);
            out += "{{{" + name + "}}}";
        }
        // A repeated tag is fine, but "a.b" and "a_b" both become A_B. The second is refused,
        // since one variable cannot stand for two expressions.
        auto [slot, fresh] = variables.try_emplace(name, std::string(inner));
        if (!fresh && slot->second != inner)
            return fail(std::string(UNSUPPORTED));
        if (variables.size() > VARIABLE_LIMIT)
            return fail(std::string(UNSUPPORTED));
        pos = close + closer.size();
    }
}

Result<std::optional<std::vector<support::Json>>>
added_variables(const Variables &variables, const std::vector<support::Json> &existing) {
    auto declared = [&](const std::string &name) {
        for (const auto &d : existing)
            if (d.is_object() && d.contains("key") && d["key"].is_string() && d["key"] == name)
                return true;
        return false;
    };
    std::vector<std::string> added;
    for (const auto &[name, expression] : variables)
        if (!reserved(name) && !declared(name))
            added.push_back(name);
    // The existing declarations are validated only when a new list has to be sent.
    if (added.empty())
        return std::optional<std::vector<support::Json>>();
    if (existing.size() + added.size() > VARIABLE_LIMIT)
        return fail(std::string(UNSUPPORTED));
    std::vector<support::Json> out;
    for (const auto &d : existing) {
        if (!d.is_object())
            return fail(std::string(UNSUPPORTED));
        auto key = d.find("key");
        auto type = d.find("type");
        if (key == d.end() || !key->is_string() || reserved(key->get_ref<const std::string &>()) ||
            type == d.end() || !(*type == "string" || *type == "number"))
            return fail(std::string(UNSUPPORTED));
        // Only the key, the type and a fallback that is not null are carried over; other members
        // are left out of the list.
        support::Json kept = {{"key", *key}, {"type", *type}};
        if (auto fallback = d.find("fallback_value"); fallback != d.end() && !fallback->is_null())
            kept["fallback_value"] = *fallback;
        out.push_back(std::move(kept));
    }
    for (const auto &name : added)
        out.push_back({{"key", name}, {"type", "string"}});
    return std::optional(std::move(out));
}

} // namespace providers::resend
