// Write-back receipts: what the app last wrote to one remote template, and whether the written
// draft may be published from the app.
#include "project/project.h"
#include "templates/writeback.h"
#include "support/digest.h"
#include "support/text.h"

namespace providers {

namespace fs = std::filesystem;
using support::Json;

fs::path receipt_path(const fs::path &folder, std::string_view connection, std::string_view resource) {
    std::string material(connection);
    // The zero byte keeps the two parts apart. Without it "ab" with "c" and "a" with "bc" would
    // give the same hash and share one receipt file.
    material.push_back('\0');
    material.append(resource);
    return folder / "writeback" / support::sha256_hex(material);
}

// Bad JSON, a repeated key, a missing member or a wrong type gives no receipt at all, never a
// partly filled one. Extra members are ignored.
std::optional<Receipt> parse_receipt(std::string_view text) {
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto fingerprint = parsed->find("fingerprint");
    auto digest = parsed->find("html_digest");
    auto publish = parsed->find("can_publish");
    if (fingerprint == parsed->end() || !fingerprint->is_string() || digest == parsed->end() ||
        !digest->is_string() || publish == parsed->end() || !publish->is_boolean())
        return std::nullopt;
    return Receipt{fingerprint->get<std::string>(), digest->get<std::string>(), publish->get<bool>()};
}

std::optional<Receipt> read_receipt(const fs::path &folder, std::string_view connection,
                                    std::string_view resource) {
    // An unreadable file and a malformed one both look like a missing receipt to the caller.
    auto bytes = project::bounded_read(receipt_path(folder, connection, resource), RECEIPT_LIMIT);
    if (!bytes)
        return std::nullopt;
    return parse_receipt(*bytes);
}

std::string receipt_text(const Receipt &receipt) {
    Json object = Json::object();
    object["fingerprint"] = receipt.fingerprint;
    object["html_digest"] = receipt.html_digest;
    object["can_publish"] = receipt.can_publish;
    return support::dump(object);
}

bool standalone_html(std::string_view html) {
    // The search runs on lower-cased text, so "<X-Card" is found by "<x-". It is a plain substring
    // search: a marker inside an HTML comment or in visible text also makes the result false.
    auto lower = support::ascii_lower(html);
    for (std::string_view marker : {"<x-", "{% include", "{% render", "var(--", "data-cio"})
        if (lower.find(marker) != std::string::npos)
            return false;
    return true;
}

} // namespace providers
