// The draft side of the provider sync links: the library's records, then one link per draft
// receipt of the project whose account still exists with the same provider.
#include <algorithm>

#include "drafts/drafts.h"
#include "library/library.h"
#include "drafts/records.h"

namespace provider_drafts {

Result<std::vector<support::Json>>
sync_links(const fs::path &folder, const fs::path &root,
           const std::map<std::string, support::Json, std::less<>> &accounts) {
    auto links = LX_TRY(library::sync_links(root, accounts));
    std::error_code error;
    fs::directory_iterator it(receipt_dir(folder / "provider-drafts", root.native()), error);
    if (error)
        return links;
    // At most RECEIPT_SCAN entries are looked at, unreadable ones counted, so that a folder
    // flooded with files cannot make the link listing read without end.
    struct Entry {
        fs::path path;
        std::optional<fs::file_time_type> time;
    };
    std::vector<Entry> entries;
    for (fs::directory_iterator end; it != end && entries.size() < RECEIPT_SCAN; it.increment(error)) {
        if (error)
            break;
        std::error_code time_error;
        auto time = it->last_write_time(time_error);
        entries.push_back({it->path(), time_error ? std::nullopt : std::optional(time)});
    }
    std::ranges::stable_sort(entries, [](const Entry &a, const Entry &b) {
        if (!a.time || !b.time)
            return !a.time && b.time;
        return *a.time < *b.time;
    });
    for (const auto &entry : entries) {
        auto loaded = load(entry.path);
        if (!loaded || !*loaded)
            continue;
        const auto &receipt = **loaded;
        auto account = accounts.find(receipt.connection);
        if (account == accounts.end() || member(account->second, "kind") != support::Json("draft") ||
            member(account->second, "provider") != support::Json(receipt.provider.id()))
            continue;
        links.push_back(
            support::Json{{"connection", receipt.connection},
                          {"provider", receipt.provider.id()},
                          {"adapter", "draft"},
                          {"path", receipt.source.path},
                          {"remote", receipt.remote ? support::Json(*receipt.remote) : support::Json()},
                          {"destination", receipt.destination},
                          {"record", receipt.id},
                          {"synced_commit", receipt.source.commit},
                          {"pending", receipt.stage != Stage::saved}});
    }
    return links;
}

} // namespace provider_drafts
