// The s3_storage command: the common start of every action, the saved connections, browsing,
// links and their addresses, unlinking, and the two remote reads sessions share.
#include "context/build_info.h"
#include "platform/keychain.h"
#include "project/project.h"
#include "providers/notify_connections.h"
#include "providers/secret_journal.h"
#include "storage/s3_storage.h"
#include "support/random.h"

namespace s3_storage {
namespace {

using connection_profiles::Scope;

// The gate each action asks before anything else.
std::optional<std::string_view> gate_of(const Action &action) {
    // Each action type is listed, with no catch-all, so a new action does not compile until
    // someone decides on its gate.
    struct Visitor {
        std::optional<std::string_view> operator()(const action::Connect &) const { return "connect"; }
        std::optional<std::string_view> operator()(const action::Disconnect &) const { return "disconnect"; }
        std::optional<std::string_view> operator()(const action::Buckets &) const { return "browse"; }
        std::optional<std::string_view> operator()(const action::Objects &) const { return "browse"; }
        std::optional<std::string_view> operator()(const action::Inspect &) const { return "copyUrl"; }
        std::optional<std::string_view> operator()(const action::Url &) const { return "copyUrl"; }
        std::optional<std::string_view> operator()(const action::Unlink &) const { return "unlink"; }
        // The gate of a prepare depends on what its request does, so it is taken from the
        // operation and not from the action type.
        std::optional<std::string_view> operator()(const action::Prepare &p) const {
            return operation_gate(p.request.operation);
        }
        // Accounts, links, execute and cancel name no gate of their own. s3_storage still calls
        // require for them, with an empty gate.
        std::optional<std::string_view> operator()(const action::Accounts &) const { return std::nullopt; }
        std::optional<std::string_view> operator()(const action::Links &) const { return std::nullopt; }
        std::optional<std::string_view> operator()(const action::Execute &) const { return std::nullopt; }
        std::optional<std::string_view> operator()(const action::Cancel &) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, action);
}

// A connection whose provider is refused is left out of the answer and raises no error. Only the
// list in memory is filtered; the saved connections stay as they are.
Result<Json> accounts(const fs::path &folder, const Scope &scope) {
    auto list = LX_TRY(connections(folder, scope));
    std::erase_if(list, [](const s3_client::Config &c) { return !require(std::nullopt, c.provider); });
    return to_value(std::move(list));
}

// Runs in three stages: check the settings, probe the remote side, then store. The secret goes
// into the keychain before the record goes into the list, and the journal note covers the gap
// between the two.
Result<Json> connect(shell::App &app, std::string_view label, const fs::path &folder, const Scope &scope,
                     action::Connect &action) {
    auto &config = action.config;
    LX_TRY_VOID(require("connect", config.provider));
    LX_TRY_VOID(config.validate());
    LX_TRY_VOID(action.credentials.validate());
    // If addresses can be copied at all, the connection's own kind of address must be enabled too,
    // since remote_copy would refuse it later. With copying disabled, the kind does not matter
    // here.
    if (build_info::enabled("integrations.s3.copyUrl") &&
        !build_info::enabled("integrations.s3.urls." + config.urlKind))
        return fail("s3_disabled");
    auto client = LX_TRY(s3_client::Client::create());
    // One probe with the submitted settings before anything is stored; the page is not kept.
    std::optional<std::string> bucket;
    // Without a configured bucket the probe passes none, which is the same call the buckets action
    // makes. With one, it lists that bucket from its top.
    if (!config.bucket.empty())
        bucket = config.bucket;
    LX_TRY(client.list(config, action.credentials, bucket, "", bucket.has_value(), std::nullopt));
    // The probe waits on a remote service, and the scope may have changed meanwhile. It is checked
    // again here, before the first write.
    LX_TRY_VOID(scope.ensure_current(label));

    // Taken before the list is read and held until the function returns, so the limit check, the
    // append and the save belong to one step.
    auto store = LX_TRY(take_store());
    auto list = LX_TRY(connections(folder, scope));
    // With CONNECTION_LIMIT connections already saved, one more is refused, and no secret has been
    // written yet.
    if (list.size() >= CONNECTION_LIMIT)
        return fail("s3_limit");
    // Replaces whatever id was submitted. The keychain account is derived from it, so a caller
    // cannot aim the write at the entry of another connection.
    config.id = support::uuid_v4();
    const std::string account = scope.key(config.id);
    std::string secret;
    try {
        // The strict handler throws on text that is not valid UTF-8, and the catch turns that into
        // an ordinary error code. Without it the exception would leave a function that reports
        // failures through Result.
        secret = action.credentials.to_json().dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception &) {
        return fail("s3_storage");
    }
    // Noted before the secret is written: a run killed before its record is saved leaves a secret
    // that the next start knows to be its own. A write that failed may still have stored it (a
    // keyring that answered too late): the note stays for the next start then.
    auto note = LX_TRY(providers::secret_journal::Note::take(keychain_service(), account));
    if (!platform::keychain::write(keychain_service(), account, "Lanternix S3 connection " + config.name,
                                   secret))
        return fail("s3_keychain");
    // The list gets a copy because config itself is moved into the answer at the end.
    list.push_back(config);
    if (auto stored = persist_connections(folder, scope, std::move(list)); !stored) {
        // No secret may stay behind for a connection that was never saved.
        note.settle_if_gone(platform::keychain::remove(keychain_service(), account));
        return fail(stored.error());
    }
    // Only now does a saved record stand for the secret, so the note is settled after the save and
    // not before.
    note.settle();
    providers::notify_connections(app);
    // The caller learns the new id from this answer. The credentials are a separate object and are
    // not part of it.
    return to_value(std::move(config));
}

// Works in the opposite order to connect: the record goes first and the secret after it, so no
// saved connection is left pointing at a secret that has been removed.
Result<Json> disconnect(shell::App &app, const fs::path &folder, const Scope &scope, const std::string &id) {
    auto store = LX_TRY(take_store());
    // The returned config is not used. The call is here so that an id it refuses ends the action
    // before anything is changed.
    LX_TRY(owned_config(folder, scope, id));
    auto list = LX_TRY(connections(folder, scope));
    std::erase_if(list, [&](const s3_client::Config &c) { return c.id == id; });
    // Taken before the record is removed: if the run ends between the save and the keychain
    // removal, the note still names the secret that was left behind.
    auto note = LX_TRY(providers::secret_journal::Note::take(keychain_service(), scope.key(id)));
    LX_TRY_VOID(persist_connections(folder, scope, std::move(list)));
    // The outcome of the removal goes to the note alone. Once the record is gone the disconnect
    // counts as done, even if the keychain did not answer well.
    note.settle_if_gone(platform::keychain::remove(keychain_service(), scope.key(id)));
    providers::notify_connections(app);
    return Json(nullptr);
}

Result<Json> links(std::string_view label, project::Workspace &workspace, const fs::path &folder,
                   const Scope &scope, const std::string &root_text) {
    auto root = LX_TRY(root_for(workspace, label, root_text));
    auto index = LX_TRY(read_index(folder, scope, root));
    auto list = LX_TRY(connections(folder, scope));
    // A link is usable only if its connection is still saved and its provider is accepted. Links
    // of a removed connection are therefore hidden from the answer, while the index on disk keeps
    // them.
    std::set<std::string> usable;
    for (const auto &c : list)
        if (require(std::nullopt, c.provider))
            usable.insert(c.id);
    std::erase_if(index.links, [&](const Link &l) { return !usable.contains(l.connection); });
    return to_value(std::move(index.links));
}

// Forgets the recorded link of an item and touches neither the local file nor the remote object.
// The item may have a link of its own or be covered by the link of a folder above it, since
// find_link resolves both.
Result<Json> unlink(shell::App &app, std::string_view label, project::Workspace &workspace,
                    const fs::path &folder, const Scope &scope, const Item &item) {
    auto root = LX_TRY(root_for(workspace, label, item.root));
    // Called only for its checks; the resolved path is not needed.
    LX_TRY(local_path(root, item.path));
    auto store = LX_TRY(take_store());
    auto index = LX_TRY(read_index(folder, scope, root));
    // Looked up before the removal because unlink_records does nothing when no link covers the
    // item. This way the caller gets "s3_unlinked" instead of a silent success.
    auto link = find_link(index.links, item.path, item.item);
    if (!link)
        return fail("s3_unlinked");
    LX_TRY(owned_config(folder, scope, link->connection));
    unlink_records(index.links, item.path, item.item);
    LX_TRY_VOID(persist_index(folder, root, index));
    providers::notify_connections(app);
    return Json(nullptr);
}

} // namespace

Result<std::optional<s3_client::Object>> Session::head(const std::string &bucket,
                                                       std::string_view key) const {
    LX_TRY_VOID(check());
    auto reply = LX_TRY(client.request("HEAD", config, credentials, bucket, key, {}, {}, std::string()));
    std::optional<s3_client::Object> object;
    // A 404 is an answer and not a failure: the caller gets an empty optional. Other statuses go
    // through success(), which can turn them into errors.
    if (reply.status != 404) {
        LX_TRY_VOID(s3_client::success(reply.status));
        // The ETag becomes part of the returned Object, so a reply without one, with an empty one
        // or with control characters in it is refused here.
        if (!reply.etag || reply.etag->empty() || control_character(*reply.etag))
            return fail("s3_invalid_response");
        object = s3_client::Object{std::string(key), *reply.etag, reply.length};
    }
    // The request may take a while. If the session stopped being valid or the window changed its
    // project meanwhile, the reply is dropped instead of being used for the wrong project.
    LX_TRY_VOID(check());
    return object;
}

// Returns a single page. Going on to the next one is up to the caller, through the cursor, and the
// session is checked on both sides of each request.
Result<s3_client::Page> Session::list(const std::optional<std::string> &bucket, std::string_view prefix,
                                      const std::optional<std::string> &cursor, bool delimiter) const {
    LX_TRY_VOID(check());
    auto page = LX_TRY(client.list(config, credentials, bucket, prefix, delimiter, cursor));
    LX_TRY_VOID(check());
    return page;
}

// Serves both inspect and url. The answer grows in steps: only "exists": false without a link,
// only "exists" when no address is wanted or nothing is there, and the address with its expiry
// otherwise.
Result<Json> remote_copy(std::string_view label, project::Workspace &workspace, const Scope &scope,
                         const fs::path &folder, const Item &item, bool url) {
    auto root = LX_TRY(root_for(workspace, label, item.root));
    LX_TRY(local_path(root, item.path));
    auto index = LX_TRY(read_index(folder, scope, root));
    auto link = find_link(index.links, item.path, item.item);
    Json absent = Json::object();
    absent["exists"] = false;
    // An item that is not linked is answered from the index alone, without opening a session or
    // sending a request.
    if (!link)
        return absent;
    auto config = LX_TRY(owned_config(folder, scope, link->connection));
    // Applies to inspect as well as url, so a connection whose kind of address is disabled is
    // refused even when only its existence is asked for.
    if (!build_info::enabled("integrations.s3.urls." + config.urlKind))
        return fail("s3_disabled");
    auto s = LX_TRY(session(label, workspace, scope, item.root, link->connection));
    bool exists;
    // A folder need not have an object under its own key, so it exists if anything is listed
    // beneath that key. The first page is enough to tell. A file is asked for directly.
    if (item.item == Kind::folder) {
        auto page = LX_TRY(s.list(link->bucket, link->key, std::nullopt, false));
        exists = !page.objects.empty() || !page.prefixes.empty();
    } else {
        exists = LX_TRY(s.head(link->bucket, link->key)).has_value();
    }
    if (!url || !exists) {
        Json out = Json::object();
        out["exists"] = exists;
        return out;
    }
    std::string address;
    // Stays null for addresses that are not signed, so "expires" is present in every answer that
    // carries a "url".
    Json expires = nullptr;
    if (s.config.urlKind == "uri") {
        address = "s3://" + link->bucket + "/" + s3_client::encode(link->key, true);
    } else if (s.config.urlKind == "signed") {
        address = LX_TRY(s3_client::presign(s.config, s.credentials, link->bucket, link->key,
                                            item.item == Kind::folder, s3_client::timestamp_now()));
        expires = 3600;
    } else {
        address = LX_TRY(s3_client::public_url(s.config, link->bucket, link->key));
    }
    Json out = Json::object();
    out["exists"] = true;
    out["expires"] = expires;
    out["url"] = address;
    return out;
}

// Asks the gate first, then settles the scope and its folder, and only then hands the action to
// its handler. An action whose gate is refused gets no further than the first line.
Result<Json> s3_storage(shell::App &app, std::string_view label, project::Workspace &workspace, Action action,
                        Plans &plans) {
    // No provider is passed because none is known yet. It is checked later, once a config is at
    // hand: in connect directly, and for sessions in Session::check.
    LX_TRY_VOID(require(gate_of(action), std::nullopt));
    auto scope = LX_TRY(Scope::current(label));
    if (!scope.id)
        return fail("lanternix_profile_required");
    auto folder = LX_TRY(scope.app_directory());
    // Holds references to locals of this function, which is fine only because the visitor lives no
    // longer than the std::visit call below.
    struct Visitor {
        shell::App &app;
        std::string_view label;
        project::Workspace &workspace;
        Plans &plans;
        const Scope &scope;
        const fs::path &folder;

        Result<Json> operator()(action::Accounts &) { return accounts(folder, scope); }
        Result<Json> operator()(action::Connect &a) { return connect(app, label, folder, scope, a); }
        Result<Json> operator()(action::Disconnect &a) {
            return disconnect(app, folder, scope, a.connection);
        }
        Result<Json> operator()(action::Buckets &a) {
            // Browsing is not tied to a project, so no root is passed to the session.
            auto s = LX_TRY(session(label, workspace, scope, std::nullopt, a.connection));
            return to_value(LX_TRY(s.list(std::nullopt, "", a.cursor, false)));
        }
        Result<Json> operator()(action::Objects &a) {
            auto s = LX_TRY(session(label, workspace, scope, std::nullopt, a.connection));
            // Read as a folder key: "docs" becomes "docs/", which keeps the keys under "docs-old/"
            // out of the listing. An empty prefix stays empty and means the whole bucket.
            auto prefix = LX_TRY(remote_key(a.prefix, true));
            return to_value(LX_TRY(s.list(a.bucket, prefix, a.cursor, true)));
        }
        Result<Json> operator()(action::Links &a) { return links(label, workspace, folder, scope, a.root); }
        Result<Json> operator()(action::Inspect &a) {
            return remote_copy(label, workspace, scope, folder, a, false);
        }
        Result<Json> operator()(action::Url &a) {
            return remote_copy(label, workspace, scope, folder, a, true);
        }
        Result<Json> operator()(action::Prepare &a) {
            return prepare(label, workspace, plans, scope, a.root, a.request);
        }
        Result<Json> operator()(action::Execute &a) {
            return execute(app, label, workspace, plans, scope, a.plan);
        }
        Result<Json> operator()(action::Cancel &a) {
            LX_TRY_VOID(plans.cancel(a.plan, label, scope));
            return Json(nullptr);
        }
        Result<Json> operator()(action::Unlink &a) { return unlink(app, label, workspace, folder, scope, a); }
    };
    return std::visit(Visitor{app, label, workspace, plans, scope, folder}, action);
}

} // namespace s3_storage
