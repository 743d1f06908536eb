/*
 * Parses the provider document compiled into the program and answers whether a provider, or one of
 * its operations, is switched on. The first lookup parses the document into a map that later calls
 * share unchanged. Rows are read field by field up to the first fault, and the parser puts the
 * row's id in front of that message. The gates then combine a row's feature keys with the build's
 * switches.
 */
#include "registry.h"

#include <cstdio>
#include <cstdlib>

#include "context/build_info.h"
#include "support/json.h"

namespace provider_registry {

namespace {

using support::Json;

// The included text is the initializer itself, so it must stay an expression that converts to a
// string view at compile time.
constexpr std::string_view DOCUMENT =
#include "providers/provider_registry.inc"
    ;

Result<std::string> text_field(const Json &row, const char *field) {
    auto found = row.find(field);
    if (found == row.end() || !found->is_string())
        return fail(std::string(field) + " must be a string");
    return found->get<std::string>();
}

Result<std::map<std::string, std::string, std::less<>>> text_map(const Json &row, const char *field) {
    auto found = row.find(field);
    if (found == row.end() || !found->is_object())
        return fail(std::string(field) + " must be an object");
    std::map<std::string, std::string, std::less<>> out;
    for (auto it = found->begin(); it != found->end(); ++it) {
        // One entry of another type fails the whole map, and the message names it by path, as in
        // "auth.x must be a string" for a key x.
        if (!it->is_string())
            return fail(std::string(field) + "." + it.key() + " must be a string");
        out.emplace(it.key(), it->get<std::string>());
    }
    return out;
}

// Only the eight kept fields are read; any other key of a row (personalization, sync, workspace
// and whatever a later document adds) is skipped whatever its value.
Result<Definition> read_row(const Json &row) {
    if (!row.is_object())
        return fail("row must be an object");
    Definition out;
    out.name = LX_TRY(text_field(row, "name"));
    out.backend = LX_TRY(text_field(row, "backend"));
    out.flag = LX_TRY(text_field(row, "flag"));
    out.enabled = LX_TRY(text_field(row, "enabled"));
    out.website = LX_TRY(text_field(row, "website"));
    // A missing or null transport leaves the field empty, and provider_on then asks for no
    // transport key. A value of any other type than string fails the row.
    if (auto transport = row.find("transport"); transport != row.end() && !transport->is_null()) {
        if (!transport->is_string())
            return fail("transport must be a string");
        out.transport = transport->get<std::string>();
    }
    out.auth = LX_TRY(text_map(row, "auth"));
    out.operations = LX_TRY(text_map(row, "operations"));
    return out;
}

const Registry &registry() {
    // Built on first use under the static's one-time guard: concurrent first callers wait for it.
    static const Registry built = [] {
        auto parsed = parse(DOCUMENT);
        if (!parsed) {
            // The document is checked when the program is built; reaching this is a defect.
            std::fputs("valid bundled provider registry\n", stderr);
            std::abort();
        }
        return std::move(*parsed);
    }();
    return built;
}

bool all_on(std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (!build_info::enabled(key))
            return false;
    return true;
}

// Two global keys sit above the provider's own, so switching either off turns every provider off
// at once.
bool provider_on(const Definition &row) {
    return all_on({"integrations.enabled", "integrations.providers.enabled", row.enabled}) &&
           (!row.transport || build_info::enabled(*row.transport));
}

} // namespace

// One bad row rejects the whole document. For {"kit": {"name": 5}} the error reads "invalid
// provider registry: kit: name must be a string".
Result<Registry> parse(std::string_view document) {
    auto json = support::parse_json(document, {.refuse_duplicate_keys = true});
    if (!json)
        return fail("invalid provider registry: " + json.error());
    if (!json->is_object())
        return fail("invalid provider registry: not an object");
    Registry out;
    for (auto it = json->begin(); it != json->end(); ++it) {
        auto row = read_row(*it);
        if (!row)
            return fail("invalid provider registry: " + it.key() + ": " + row.error());
        // Duplicate keys were refused while parsing, so the id is not yet taken and emplace drops
        // no row.
        out.emplace(it.key(), std::move(*row));
    }
    return out;
}

Result<const Definition *> definition(std::string_view id) {
    const auto &rows = registry();
    auto found = rows.find(id);
    if (found == rows.end())
        return fail("unknown_provider");
    // The pointer leads into the static map, whose nodes do not move, so callers may keep it.
    return &found->second;
}

bool enabled_with(std::string_view id) {
    const auto &rows = registry();
    auto found = rows.find(id);
    return found != rows.end() && provider_on(found->second);
}

Status require_with(std::string_view id, std::string_view operation) {
    const Definition &row = *LX_TRY(definition(id));
    // Operations are searched before sign-in kinds: a word present in both maps is gated by its
    // operation key. The pointer refers into the shared row and needs no copy.
    const std::string *key = nullptr;
    if (auto op = row.operations.find(operation); op != row.operations.end())
        key = &op->second;
    else if (auto kind = row.auth.find(operation); kind != row.auth.end())
        key = &kind->second;
    if (!key)
        return fail("operation_disabled");
    // The read key gates everything the provider does, sign-in kinds included.
    auto read = row.operations.find("read");
    // A row without a "read" operation therefore refuses everything, even an operation whose own
    // key is on.
    if (!provider_on(row) || read == row.operations.end() || !build_info::enabled(read->second) ||
        !build_info::enabled(*key))
        return fail("operation_disabled");
    return {};
}

const Registry &all() {
    return registry();
}

} // namespace provider_registry
