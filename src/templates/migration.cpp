// Migration requests: reading one from a chat message, its gates, the choice of connections, the
// guard every later step re-checks, and the one-migration-at-a-time slot.
#include "templates/migration.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "chat/services.h"
#include "context/build_info.h"
#include "project/project.h"
#include "drafts/accounts.h"
#include "providers/registry.h"
#include "providers/connections.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace providers::migration {
namespace {

// Registry ids with the names a request may use for them, in the registry's order.
struct Names {
    std::string_view id;
    // A provider with one name has an empty second entry, which word() refuses to match.
    std::array<std::string_view, 2> names;
};
// Holds more providers than SUPPORTED. A request that names inflection or kit is therefore still
// recognised by intent and then refused by require_with, instead of being taken for ordinary chat.
constexpr std::array<Names, 9> PROVIDER_NAMES{{
    {"klaviyo", {"klaviyo", ""}},
    {"customer_io", {"customer.io", "customer io"}},
    {"brevo", {"brevo", ""}},
    {"resend", {"resend", ""}},
    {"helo", {"helo", ""}},
    {"mailchimp", {"mailchimp", "mail chimp"}},
    {"beehiiv", {"beehiiv", ""}},
    {"inflection", {"inflection.io", "inflection"}},
    {"kit", {"kit", "convertkit"}},
}};

constexpr std::string_view SUPPORTED[] = {"klaviyo", "customer_io", "brevo",  "resend",
                                          "helo",    "mailchimp",   "beehiiv"};

// Matched as plain substrings anywhere in the message, quoted names included. The trailing spaces
// matter: "can i " does not match "can import". The stem "no mig" also covers Spanish forms such
// as "no migres".
constexpr std::string_view QUESTIONS[] = {"don't",   "do not",    "never",         "no mig",
                                          "can i ",  "should i ", "how ",          "compare",
                                          "explain", "could i ",  "is it possible"};
// Matched as whole words outside double quotes. A request that narrows, conditions or delays the
// work yields no intent, so it is not mistaken for a request to migrate at once.
constexpr std::string_view SCOPE_WORDS[] = {
    "only",   "some",     "certain",  "specific", "recent",  "newest",    "oldest", "last",
    "first",  "one",      "these",    "those",    "without", "unless",    "if",     "just",
    "single", "selected", "named",    "called",   "except",  "excluding", "solo",   "excepto",
    "plan",   "simulate", "tomorrow", "later",    "wait",    "when"};
// Each ends in a space, so removing one leaves the next word at the very start, where the verb
// test looks.
constexpr std::string_view OPENINGS[] = {"please ",    "can you ",       "could you ",   "would you ",
                                         "i want to ", "i want you to ", "i'd like to ", "let's ",
                                         "por favor ", "puedes ",        "quiero "};
constexpr std::string_view VERBS[] = {"migrate", "copy",   "transfer", "move",  "pull",
                                      "fetch",   "import", "migra",    "copia", "trae"};

// Every one of these must be on. The flag of each provider is checked separately, in side().
constexpr std::string_view FEATURE_KEYS[] = {"integrations.enabled",
                                             "integrations.providers.enabled",
                                             "integrations.chat.enabled",
                                             "integrations.chat.assistant.enabled",
                                             "integrations.chat.assistant.providerMigration",
                                             "integrations.providers.migration.enabled",
                                             "integrations.providers.migration.fetch",
                                             "integrations.providers.migration.transform",
                                             "integrations.providers.migration.push",
                                             "integrations.providers.writeback",
                                             "integrations.connectionProfiles"};

// Counted in bytes of the trimmed, lower-cased message, so accented text reaches it with fewer
// characters.
constexpr std::size_t REQUEST_LIMIT = 4'000;

bool contains(std::string_view text, std::string_view part) {
    return support::find_bytes(text, part).has_value();
}

bool alphanumeric(char32_t c) {
    return support::is_alphabetic(c) || support::is_numeric(c);
}

// The character that ends just before `pos`.
char32_t char_before(std::string_view text, std::size_t pos) {
    // Needs pos above 0, since the subtraction would wrap; word() tests for 0 first. The loop
    // steps back over continuation bytes, at most three. With "é" in bytes 0 and 1 and pos 2, it
    // starts at byte 1, steps to byte 0 and decodes from there.
    std::size_t start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
        --start;
    return support::next_char(text, start);
}

// Checks one provider: it must be in the registry, its own migration flag must be on, and reading
// from it must be allowed. The destination is held to the read check too.
Status side(std::string_view id) {
    const auto *definition = LX_TRY(provider_registry::definition(id));
    if (!build_info::enabled("integrations.providers.migration." + definition->flag))
        return fail("operation_disabled");
    return provider_registry::require_with(id, "read");
}

bool supported(std::string_view id) {
    return std::find(std::begin(SUPPORTED), std::end(SUPPORTED), id) != std::end(SUPPORTED);
}

// A missing key or a value that is not text counts as no match, so odd records are passed over
// without throwing.
bool same_text(const support::Json &record, std::string_view key, std::string_view text) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() && it->get_ref<const std::string &>() == text;
}

std::string join(const std::vector<std::string> &parts, std::string_view separator) {
    std::string out;
    for (const auto &part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

} // namespace

// Finds the first place where needle stands as a whole word and returns its byte offset. Letters
// and digits on either side rule a match out: "kit" inside "convertkit" follows a "t" and is
// passed over, while "kit" in "to kit." is accepted.
std::optional<std::size_t> word(std::string_view text, std::string_view needle) {
    if (needle.empty())
        return std::nullopt;
    std::size_t from = 0;
    while (auto found = support::find_bytes(text, needle, from)) {
        std::size_t at = *found, end = at + needle.size();
        bool starts = at == 0 || !alphanumeric(char_before(text, at));
        // next_char moves the position it is given, so it gets a copy.
        std::size_t after = end;
        bool ends = end == text.size() || !alphanumeric(support::next_char(text, after));
        if (starts && ends)
            return at;
        // Moves on by one byte, not by the needle's length, so an overlapping occurrence is still
        // tried.
        from = at + 1;
    }
    return std::nullopt;
}

// Decides whether a chat message asks for a whole migration, and between which two providers. Each
// test can end in no intent, so doubtful wording starts nothing. "Please migrate my templates from
// Klaviyo to Brevo" passes them: "please " is removed, "migrate" leads, and two providers are
// named, giving klaviyo as source and brevo as destination.
std::optional<Intent> intent(std::string_view message) {
    // The offsets used below belong to this text and not to the original message, since
    // lower-casing and trimming can change lengths.
    const std::string lowered = support::unicode_lower(support::trim_unicode(message));
    if (lowered.size() > REQUEST_LIMIT)
        return std::nullopt;
    if (!contains(lowered, "templates") && !contains(lowered, "plantillas"))
        return std::nullopt;
    for (auto question : QUESTIONS)
        if (contains(lowered, question))
            return std::nullopt;

    // Words inside double quotes (a connection's name) do not limit the request.
    std::string unquoted;
    // Splitting at quotes makes the even pieces lie outside them and the odd ones inside. After an
    // unclosed quote, the rest of the message counts as inside.
    std::size_t piece = 0, start = 0;
    while (true) {
        auto quote = lowered.find('"', start);
        if (piece % 2 == 0) {
            // The space stands in for the quoted part, so the words on either side of it do not
            // run together into a new one.
            if (piece > 0)
                unquoted += ' ';
            // Without a further quote the count is npos, which takes everything up to the end.
            unquoted +=
                std::string_view(lowered).substr(start, quote == std::string::npos ? quote : quote - start);
        }
        if (quote == std::string::npos)
            break;
        start = quote + 1;
        ++piece;
    }
    for (auto scope : SCOPE_WORDS)
        if (word(unquoted, scope))
            return std::nullopt;

    std::string_view rest = lowered;
    // Up to three polite openings are removed, so "please can you migrate" comes down to
    // "migrate".
    for (int removed = 0; removed < 3; ++removed) {
        auto opening = std::find_if(std::begin(OPENINGS), std::end(OPENINGS),
                                    [&](std::string_view o) { return rest.starts_with(o); });
        if (opening == std::end(OPENINGS))
            break;
        rest.remove_prefix(opening->size());
    }
    // Position 0 means the verb is the first word left. "Migrated" does not pass, because the
    // letter after "migrate" breaks the word boundary.
    if (std::none_of(std::begin(VERBS), std::end(VERBS),
                     [&](std::string_view verb) { return word(rest, verb) == 0; }))
        return std::nullopt;

    std::vector<std::pair<std::size_t, std::string_view>> mentions;
    for (const auto &provider : PROVIDER_NAMES) {
        std::optional<std::size_t> earliest;
        // Keeps the earliest position among the provider's names, so a provider mentioned several
        // times still counts once. This searches the whole message, so a provider named inside
        // quotes counts as well.
        for (auto name : provider.names)
            if (auto at = word(lowered, name); at && (!earliest || *at < *earliest))
                earliest = at;
        if (earliest)
            mentions.emplace_back(*earliest, provider.id);
    }
    // One provider leaves the direction open and three make it ambiguous, so exactly two distinct
    // ones are needed.
    if (mentions.size() != 2)
        return std::nullopt;
    std::stable_sort(mentions.begin(), mentions.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    auto [first, second] = std::pair(mentions[0], mentions[1]);
    // The text before the first mention, without its trailing white space (its start is trimmed).
    const std::string_view before = support::trim_unicode(std::string_view(lowered).substr(0, first.first));
    // By default the first provider mentioned is the source. In "copy templates to brevo from
    // klaviyo" the text before brevo ends in "to" and "from" stands between the two, so they are
    // swapped and klaviyo becomes the source. Both signs are needed for the swap.
    if (before.ends_with("to") &&
        contains(std::string_view(lowered).substr(first.first, second.first - first.first), "from"))
        std::swap(first, second);
    // The message is kept in its original form because select later looks for quoted connection
    // names in it.
    return Intent{std::string(first.second), std::string(second.second), std::string(message)};
}

// An id that is not in the registry is shown as it stands, so messages can still be built for it.
std::string name(std::string_view provider) {
    auto definition = provider_registry::definition(provider);
    return definition ? (*definition)->name : std::string(provider);
}

std::string say(bool spanish, std::string_view english, std::string_view spanish_text) {
    return std::string(spanish ? spanish_text : english);
}

std::string explanation(std::string_view code, bool spanish) {
    struct Row {
        std::string_view code, english, spanish;
    };
    // Each row holds a code with both of its texts, so a new code needs one row here. Codes
    // without a row fall through to the general sentence at the end.
    static constexpr Row ROWS[] = {
        {"rate_limited", "The provider reached its request limit. Wait and repeat the request to continue.",
         "Se alcanzó el límite de solicitudes. Espera y repite la solicitud para continuar."},
        {"migration_limit",
         "This migration exceeds the supported size limit. Use a smaller template library.",
         "La migración supera el límite de tamaño. Usa una biblioteca de plantillas más pequeña."},
        {"provider_timeout", "The provider could not be reached. Completed copies are retained.",
         "No se pudo contactar con el proveedor. Se conservan las copias completadas."},
        {"provider_unavailable", "The provider could not be reached. Completed copies are retained.",
         "No se pudo contactar con el proveedor. Se conservan las copias completadas."},
        {"provider_rejected",
         "The provider rejected this template. Review its content and connection permissions.",
         "El proveedor rechazó esta plantilla. Revisa el contenido y los permisos de conexión."},
        {"provider_permission", "The provider denied access. Check this connection's template permissions.",
         "El proveedor denegó el acceso. Comprueba los permisos de plantillas de esta conexión."},
        {"storage_unavailable", "The local migration archive could not be saved. Check available disk space.",
         "No se pudo guardar el archivo local de migración. Comprueba el espacio libre."},
        {"no_editable_provider_html", "The API did not return complete editable HTML for this template.",
         "La API no devolvió el HTML completo editable de esta plantilla."},
        {"migration_upload_uncertain",
         "The upload result is uncertain. Check the destination before retrying; Lanternix will not create "
         "another "
         "copy automatically.",
         "El resultado de la subida es incierto. Comprueba el destino antes de reintentar; Lanternix no "
         "creará otra "
         "copia automáticamente."},
        {"migration_template_too_large", "This template exceeds the destination's name or content limits.",
         "Esta plantilla supera los límites de nombre o contenido del destino."},
        {"migration_unsupported_merge_tag",
         "Contains a merge tag, condition, or filter that needs a manual mapping. No copy was uploaded.",
         "Contiene una variable, condición o filtro que necesita una equivalencia manual. No se subió "
         "ninguna copia."},
        {"migration_linked_or_multilingual",
         "Linked or translated content needs an individual review before copying.",
         "El contenido vinculado o traducido necesita una revisión individual antes de copiarse."},
        {"migration_mailchimp_export_required",
         "No matching campaign HTML is available. Export this template's complete HTML from Mailchimp.",
         "No hay HTML de una campaña correspondiente. Exporta el HTML completo de esta plantilla desde "
         "Mailchimp."},
    };
    for (const auto &row : ROWS)
        if (row.code == code)
            return say(spanish, row.english, row.spanish);
    return say(spanish,
               "The provider could not complete this operation. Review the template before retrying.",
               "El proveedor no pudo completar la operación. Revisa la plantilla antes de reintentar.");
}

// The order of the checks decides which reason is reported: disabled features first, then each
// provider's own gates, then unsupported providers, and last a source equal to the destination.
// Guard::check runs it again for later steps.
Status require_with(std::string_view source, std::string_view destination) {
    for (auto key : FEATURE_KEYS)
        if (!build_info::enabled(key))
            return fail("operation_disabled");
    LX_TRY_VOID(side(source));
    LX_TRY_VOID(side(destination));
    if (!supported(source) || !supported(destination))
        return fail("migration_unsupported");
    const auto *target = LX_TRY(provider_registry::definition(destination));
    // The create gate applies just to destinations whose definition lists that operation.
    if (target->operations.contains("create"))
        LX_TRY_VOID(provider_registry::require_with(destination, "create"));
    if (source == destination)
        return fail("migration_same_provider");
    return {};
}

// Joins the saved connections with the synchronised draft accounts, connections first. Failure to
// read either list fails the whole call, so a caller does not mistake a partial list for the full
// one.
Result<std::vector<support::Json>> accounts(const std::filesystem::path &folder) {
    auto out = LX_TRY(account_rows(folder));
    auto drafts = LX_TRY(provider_drafts::sync_accounts(folder));
    out.insert(out.end(), std::make_move_iterator(drafts.begin()), std::make_move_iterator(drafts.end()));
    return out;
}

// Gives either the source and destination records, in that order, or a sentence to show the user
// when a connection is missing or the choice is unclear.
std::variant<std::pair<support::Json, support::Json>, std::string>
select(const Intent &intent, const std::vector<support::Json> &records, std::string_view locale) {
    const bool spanish = locale == "es";
    std::vector<std::string> missing;
    // Both sides are looked at before answering, so one message can name two missing providers.
    for (const auto &id : {intent.source, intent.destination})
        if (std::none_of(records.begin(), records.end(),
                         [&](const auto &r) { return same_text(r, "provider", id); }))
            missing.push_back(name(id));
    if (!missing.empty()) {
        if (spanish)
            return "Conecta " + join(missing, " y ") + " en Ajustes → Conexiones antes de migrar plantillas.";
        return "Connect " + join(missing, " and ") + " in Settings → Connections before migrating templates.";
    }
    const std::string request = support::unicode_lower(intent.request);
    std::array<support::Json, 2> chosen;
    for (int i = 0; i < 2; ++i) {
        const std::string &id = i == 0 ? intent.source : intent.destination;
        // These point into records, which must stay unchanged while the loop runs. The chosen
        // records are copied.
        std::vector<const support::Json *> candidates, named;
        std::vector<std::string> names;
        for (const auto &record : records)
            if (same_text(record, "provider", id))
                candidates.push_back(&record);
        // A candidate without a text name can be neither asked for by name nor listed in the
        // question, though it is still used when it is the sole one.
        for (const auto *candidate : candidates) {
            auto it = candidate->find("name");
            if (it == candidate->end() || !it->is_string())
                continue;
            names.push_back(it->get<std::string>());
            // The quotes are part of the search, so a connection called Main is not picked when
            // the request says "Main EU".
            if (contains(request, "\"" + support::unicode_lower(names.back()) + "\""))
                named.push_back(candidate);
        }
        // A sole connection is taken whatever names the request quotes. With several, exactly one
        // must be quoted; none, or two that share the quoted name, leads to the question below.
        if (candidates.size() == 1) {
            chosen[i] = *candidates[0];
        } else if (named.size() == 1) {
            chosen[i] = *named[0];
        } else if (spanish) {
            return "¿Qué conexión de " + name(id) +
                   " debo usar? Repite la solicitud con un nombre entre comillas: " + join(names, ", ") + ".";
        } else {
            return "Which " + name(id) +
                   " connection should I use? Repeat the migration request with one connection name in "
                   "quotes: " +
                   join(names, ", ") + ".";
        }
    }
    return std::pair(std::move(chosen[0]), std::move(chosen[1]));
}

// Confirms that what the migration started with still holds: the same scope, workspace and project
// root, the same gates, and both connections still listed. The first difference found ends the
// check with its own code.
Status Guard::check() const {
    LX_TRY_VOID(scope.ensure_current(window));
    if (!workspace)
        return fail("chat_workspace_changed");
    // This local keeps the lock until the function returns, so the root compared here cannot be
    // changed by another lock holder during the checks below.
    auto project = LX_TRY(workspace->lock(window));
    const auto &current = project.root();
    // With no project open this text is empty, so it matches only a guard whose root is empty too.
    const std::string current_text = current ? support::lossy_utf8(current->string()) : std::string();
    if (current_text != root)
        return fail("chat_workspace_changed");
    // Returns a pointer into the record itself, or null when the provider is missing or not text.
    // That makes the string references taken below valid.
    auto provider_of = [](const support::Json &record) -> const support::Json * {
        auto it = record.find("provider");
        return it != record.end() && it->is_string() ? &*it : nullptr;
    };
    const auto *from = provider_of(source);
    const auto *to = provider_of(destination);
    if (!from || !to)
        return fail("unknown_provider");
    LX_TRY_VOID(require_with(from->get_ref<const std::string &>(), to->get_ref<const std::string &>()));
    // Read with the project state still locked, so these reads are serialised with every other
    // project operation.
    auto listed = LX_TRY(accounts(folder));
    // Id and provider must both match, so an id that now belongs to another provider does not
    // count. A missing id reads as null and does not throw.
    auto present = [&](const support::Json &record) {
        return std::any_of(listed.begin(), listed.end(), [&](const support::Json &row) {
            return row.value("id", support::Json()) == record.value("id", support::Json()) &&
                   row.value("provider", support::Json()) == record.value("provider", support::Json());
        });
    };
    if (!present(source) || !present(destination))
        return fail("connection_unavailable");
    return {};
}

namespace {
// Guards just the flag and is held for a moment at each end, not for the length of a migration.
std::mutex active_mutex;
bool active = false;
} // namespace

// Takes the process-wide slot, or fails at once when it is taken; it does not wait. The returned
// object is the claim, and the slot stays taken for as long as that object, or the one it was
// moved into, exists.
Result<Running> Running::acquire() {
    std::lock_guard lock(active_mutex);
    if (active)
        return fail("migration_busy");
    active = true;
    return Running();
}

// Clears the mark on the object moved from, so its destructor does not free the slot while the new
// holder is still running.
Running::Running(Running &&other) noexcept : held_(std::exchange(other.held_, false)) {}

Running::~Running() {
    if (!held_)
        return;
    // Taken after the held_ test, so an object that has been moved from neither locks nor touches
    // the flag.
    std::lock_guard lock(active_mutex);
    active = false;
}

} // namespace providers::migration
