// What the three sync commands share: linkable sources, the window's root, the profile's accounts
// and the gates.
#include "providers/sync.h"

#include "context/build_info.h"
#include "project/project.h"
#include "drafts/drafts.h"
#include "drafts/accounts.h"
#include "providers/registry.h"
#include "providers/connections.h"
#include "support/text.h"
#include "support/utf8.h"

namespace provider_sync {

support::Guarded<bool> &STORE() {
    static support::Guarded<bool> store;
    return store;
}

Result<fs::path> source_path(const fs::path &root, std::string_view path) {
    // Looks at each "/"-separated segment, the last included, before the path is resolved.
    // "mail/.git/a.html" stops at ".git", while "mail/.github/a.html" goes on, since whole
    // segments are compared.
    for (std::size_t start = 0;;) {
        auto end = path.find('/', start);
        auto segment =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment == ".git" || segment == ".lanternix")
            return fail("invalid_source");
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    auto resolved = LX_TRY(project::resolve(root, path));
    auto name = resolved.filename().string();
    // Besides hidden files, this stops a file named just ".html", which the suffix test below
    // would accept.
    if (!support::is_utf8(name) || name.starts_with('.'))
        return fail("invalid_source");
    // Lowercased for the suffix test alone, so "Offer.HTML" counts as HTML; the path returned
    // keeps its own case.
    auto lower = support::ascii_lower(path);
    std::string_view key;
    if (lower.ends_with(".mjml"))
        key = "email.formats.mjml";
    else if (lower.ends_with(".html") || lower.ends_with(".htm"))
        key = "email.formats.html";
    else if (lower.ends_with(".txt"))
        key = "workspace.plainTextFallback";
    else
        return fail("invalid_source");
    // A known format is still refused when its build key is off, with the same error as an unknown
    // one.
    if (!build_info::enabled(key))
        return fail("invalid_source");
    return resolved;
}

Result<fs::path> root_for(project::Workspace &workspace, std::string_view window, std::string_view root) {
    // The entry is let go on return, so the answer can go stale; still_current asks again before a
    // command writes.
    auto entry = LX_TRY(workspace.lock(window));
    return project::selected_for(*entry, fs::path(root));
}

Result<Accounts> accounts(const fs::path &folder) {
    Accounts out;
    // A row without a text id is dropped without an error, as it could not be looked up by a
    // link's connection.
    auto add = [&](Json row) {
        auto id = row.find("id");
        if (id == row.end() || !id->is_string())
            return;
        out.insert_or_assign(id->get<std::string>(), std::move(row));
    };
    // Template connections go in first, so a draft account with the same id replaces one.
    for (auto &row : LX_TRY(providers::account_rows(folder)))
        add(std::move(row));
    for (auto &row : LX_TRY(provider_drafts::sync_accounts(folder)))
        if (row.is_object())
            add(std::move(row));
    return out;
}

bool owned(const Json &link, const Accounts &accounts) {
    if (!link.is_object())
        return false;
    auto connection = link.find("connection");
    if (connection == link.end() || !connection->is_string())
        return false;
    auto account = accounts.find(connection->get_ref<const std::string &>());
    if (account == accounts.end())
        return false;
    auto value = [](const Json &object, const char *key) {
        auto found = object.find(key);
        return found == object.end() ? Json(nullptr) : *found;
    };
    // The id alone is not enough: a link recorded under another provider than the account now has
    // is not owned.
    return value(account->second, "provider") == value(link, "provider");
}

Status allowed(const Json &account, std::string_view operation) {
    auto provider = account.find("provider");
    if (provider == account.end() || !provider->is_string())
        return fail("account_missing");
    auto kind = account.find("kind");
    if (kind == account.end() || !kind->is_string())
        return fail("operation_disabled");
    const auto &id = provider->get_ref<const std::string &>();
    const auto &k = kind->get_ref<const std::string &>();
    bool known_kind = k == "draft" || k == "template";
    // A push passes with either "update" or "create"; when both are refused, the caller gets the
    // error for "create".
    if (operation == "push" && known_kind) {
        if (provider_registry::require_with(id, "update"))
            return {};
        return provider_registry::require_with(id, "create");
    }
    // A fetch asks for a different capability by kind: "read" for a draft account, "refresh" for a
    // template connection.
    if (operation == "fetch" && known_kind)
        return provider_registry::require_with(id, k == "draft" ? "read" : "refresh");
    return fail("operation_disabled");
}

Status require(const std::optional<std::string_view> &operation) {
    if (!build_info::enabled("integrations.providers.sync.enabled"))
        return fail("operation_disabled");
    // The operation is the last part of the key, so "fetch" asks for
    // "integrations.providers.sync.fetch". Listing passes none and needs the feature key alone.
    if (operation && !build_info::enabled("integrations.providers.sync." + std::string(*operation)))
        return fail("operation_disabled");
    return {};
}

} // namespace provider_sync
