// The migration turn of the assistant chat: a recognised request is answered here, without a chat
// service: a refusal, a question about the connections, the publication or the sender, or the
// migration itself with its progress events and summary.
#include "chat/services.h"
#include "chat/turn.h"
#include "cloud/connection_profiles.h"
#include "context/build_info.h"
#include "platform/shell.h"
#include "templates/migration.h"
#include "support/digest.h"
#include "support/random.h"
#include "support/uuid.h"

namespace providers::migration {
namespace {

// Refusals, questions and stopped runs all go out through this shape as successful results. Only a
// `fail()` reaches the caller as the turn's error.
support::Json answer(std::string message) {
    return support::Json{
        {"action", nullptr}, {"edits", support::Json::array()}, {"message", std::move(message)}};
}

// Searches from the end, so an assistant message after the user's last one is skipped. Without any
// user message the text is empty, and `intent()` then finds no request in it.
std::string last_user_message(const chat::SendRequest &request) {
    for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
        if (it->role == chat::Role::user)
            return it->content;
    return {};
}

constexpr std::string_view PROGRESS_EVENT = "lanternix:template-migration";

// The sender a Brevo destination's templates go out from: the account's only active sender, or the
// one active sender whose address the request names.
std::optional<support::Json> brevo_sender(const support::Json &reply, std::string_view request) {
    // Both lists hold pointers into `reply`, so they are valid only while it lives. `migrate()`
    // has already checked that `senders` exists and is an array, which the const lookup below
    // depends on.
    std::vector<const support::Json *> active, named;
    for (const auto &sender : reply["senders"])
        if (sender.is_object() && sender.contains("active") && sender["active"] == support::Json(true))
            active.push_back(&sender);
    // The address must appear in the request exactly as the provider spells it, since the search
    // is case-sensitive.
    for (const auto *sender : active) {
        auto email = sender->find("email");
        if (email != sender->end() && email->is_string() &&
            request.find(email->get_ref<const std::string &>()) != std::string_view::npos)
            named.push_back(sender);
    }
    // A single active sender wins even when the request names nobody. With three active senders,
    // one named address picks that sender; none or two named ones give no choice, and the caller
    // asks.
    const support::Json *chosen = active.size() == 1 ? active[0] : named.size() == 1 ? named[0] : nullptr;
    if (!chosen)
        return std::nullopt;
    auto id = chosen->find("id");
    return support::Json{{"id", id != chosen->end() ? *id : support::Json(nullptr)}};
}

Result<support::Json> migrate(const ChatInput &input, const Intent &wanted,
                              std::shared_ptr<const Guard> guard) {
    const bool spanish = input.request.locale == "es";
    // A client id that does not parse as a UUID is replaced, not refused. The same id goes into
    // every progress event of this run, so the interface can match them.
    std::string id;
    if (input.request.migrationId)
        if (auto parsed = support::parse_uuid(*input.request.migrationId))
            id = *parsed;
    if (id.empty())
        id = support::uuid_v4();
    const std::string from = name(wanted.source), to = name(wanted.destination);
    // The feature key silences the events only; the migration runs the same without them. The
    // lambda captures locals by reference, so it must not outlive this call.
    auto progress = [&](const Step &step) {
        if (!build_info::enabled("integrations.providers.migration.progress"))
            return;
        // The interface may have gone; the migration does not depend on being watched.
        (void)input.app.emit_to(input.window, PROGRESS_EVENT,
                                support::Json{{"id", id}, {"source", from}, {"step", step}, {"target", to}});
    };
    progress(Step{"fetching", std::nullopt, 0, 0});

    // The guard is checked after each opening, so a changed account or project stops the turn
    // before the next connection is used.
    auto source = LX_TRY(Session::open(guard->folder, guard->source, guard));
    LX_TRY_VOID(guard->check());
    auto destination = LX_TRY(Session::open(guard->folder, guard->destination, guard));
    LX_TRY_VOID(guard->check());

    // Index 0 is the source and 1 the destination, as in `sides`. An entry stays empty unless that
    // side is beehiiv.
    std::optional<std::string> publications[2];
    const Session *sides[2] = {&source, &destination};
    for (int i = 0; i < 2; ++i) {
        if (sides[i]->provider() != "beehiiv")
            continue;
        auto chosen = publication(*sides[i], wanted.request);
        if (!chosen) {
            // The prefix with its colon is 31 characters long. Only that form carries publication
            // names and becomes a question; the bare code without a colon is returned as an error
            // like any other.
            if (chosen.error().size() >= 31 && chosen.error().starts_with("migration_publication_required:"))
                return answer(publication_question(chosen.error(), spanish));
            return fail(chosen.error());
        }
        LX_TRY_VOID(guard->check());
        publications[i] = std::move(*chosen);
    }

    // The sender is settled before anything is listed or copied, so a question about it leaves no
    // half-finished run behind.
    std::optional<support::Json> sender;
    if (destination.provider() == "brevo") {
        auto reply = LX_TRY(destination.call(Request{"GET", "/v3/senders", {}, std::nullopt}));
        LX_TRY_VOID(guard->check());
        if (!reply.is_object() || !reply.contains("senders") || !reply["senders"].is_array())
            return fail("unexpected_response");
        sender = brevo_sender(reply, wanted.request);
        if (!sender)
            return answer(
                say(spanish,
                    "Repeat the request with the verified Brevo sender email to use for these templates.",
                    "Repite la solicitud con el correo del remitente verificado de Brevo que quieres usar."));
    }

    // `run` below keeps a pointer to this vector, so it has to live until `execute()` returns.
    std::optional<std::vector<support::Json>> campaigns;
    if (source.provider() == "mailchimp") {
        campaigns = LX_TRY(pages(source, "/3.0/campaigns", "campaigns", true));
        LX_TRY_VOID(guard->check());
    }

    // The archive folder is the hash of this array, so repeating a request with the same
    // connections and publications finds its earlier receipts. The nulls keep the positions fixed:
    // a source publication alone cannot hash like a destination publication alone. Changing the
    // order or content of the array would orphan existing archives and copy their templates again.
    const support::Json pair =
        support::Json::array({guard->source["id"], guard->destination["id"],
                              publications[0] ? support::Json(*publications[0]) : support::Json(nullptr),
                              publications[1] ? support::Json(*publications[1]) : support::Json(nullptr)});
    const auto root = guard->folder / "template-migrations" / support::sha256_hex(support::dump(pair));

    Remote remote(source, destination, publications[0], publications[1]);
    Run run{wanted.source,
            wanted.destination,
            root,
            sender,
            campaigns ? &*campaigns : nullptr,
            [&] { return guard->check(); },
            progress};
    auto report = execute(remote, run);
    if (report)
        return answer(summary(*report, wanted.source, wanted.destination, spanish));
    // A stopped run is answered as a message, but only if the account is still the one that
    // started it; otherwise the turn ends with the scope's error.
    LX_TRY_VOID(guard->scope.ensure_current(input.window));
    return answer(
        spanish ? "Migración detenida: " + report.error() +
                      ". Se conservan los originales y las copias completadas; repite la solicitud para "
                      "continuar."
                : "Migration stopped: " + report.error() +
                      ". Originals and completed copies are retained; repeat the same request to resume "
                      "safely.");
}

Result<support::Json> run(const ChatInput &input, const Intent &wanted) {
    // The window's turn slot, then the process's migration slot; released in the reverse order.
    auto turn = LX_TRY(chat::Turn::acquire(input.turns, input.window));
    auto running = LX_TRY(Running::acquire());
    // The scope is taken once and verified against the request's grant before the account's folder
    // is read. The guard keeps this same scope, so later checks compare with the account the turn
    // began in.
    auto scope = LX_TRY(connection_profiles::Scope::current(input.window));
    LX_TRY_VOID(chat::verify_grant_context(scope, input.request.grantContext));
    auto folder = LX_TRY(scope.app_directory());
    auto records = LX_TRY(accounts(folder));
    auto chosen = select(wanted, records, input.request.locale);
    if (auto *message = std::get_if<std::string>(&chosen))
        return answer(std::move(*message));
    // These names refer into `chosen`, whose records are moved into the guard below and must not
    // be used afterwards.
    auto &[source, destination] = std::get<0>(chosen);
    auto guard =
        std::make_shared<const Guard>(Guard{std::string(input.window), &input.workspace, scope, folder,
                                            input.request.root, std::move(source), std::move(destination)});
    LX_TRY_VOID(guard->check());
    return migrate(input, wanted, guard);
}

} // namespace

// The availability gate comes before any slot is taken, so an unavailable pair gets its answer
// even while another migration is running.
std::optional<Result<support::Json>> chat(const ChatInput &input) {
    auto wanted = intent(last_user_message(input.request));
    if (!wanted)
        return std::nullopt;
    const bool spanish = input.request.locale == "es";
    if (!require_with(wanted->source, wanted->destination)) {
        const std::string from = name(wanted->source), to = name(wanted->destination);
        return answer(
            spanish ? "La migración entre " + from + " y " + to + " no está disponible en esta versión."
                    : "Template migration between " + from + " and " + to + " is unavailable in this build.");
    }
    return run(input, *wanted);
}

} // namespace providers::migration
