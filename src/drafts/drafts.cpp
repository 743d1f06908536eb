/*
 * Holds the building blocks that draft operations share: lenient readers for JSON values, strict
 * checks for identifiers and addresses, the provider lookup and the busy set. `Provider::from`
 * joins a registry entry to its adapter's wire record, and `collection` checks a destination
 * before passing it to that record. `Operation::start` takes a key from one process-wide set, and
 * the returned object carries the hold on it.
 */
#include "drafts.h"

#include <mutex>
#include <set>

#include "providers/adapters.h"
#include "drafts/wire.h"
#include "providers/registry.h"
#include "support/unicode.h"

namespace provider_drafts {

std::optional<std::string> text(const support::Json &value) {
    if (value.is_string())
        return value.get<std::string>();
    // Unsigned values are read first so that numbers above the signed 64-bit range keep their
    // digits. The next branch takes non-negative values that are stored as signed; 5.0 is a
    // floating-point value and yields none.
    if (value.is_number_unsigned())
        return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return std::to_string(value.get<std::int64_t>());
    return std::nullopt;
}

const support::Json &member(const support::Json &value, std::string_view key) {
    // Static, so the returned reference stays valid when there is no member. Otherwise the
    // reference points into `value`, which must outlive it, so do not pass a temporary and keep
    // the result.
    static const support::Json null;
    if (!value.is_object())
        return null;
    auto found = value.find(key);
    return found == value.end() ? null : *found;
}

// `into` is written only when a string is found. Absent, null and refused values leave it as it
// was, so the caller should pass an empty optional.
bool optional_string(const support::Json &object, std::string_view key, std::optional<std::string> &into) {
    const auto &v = member(object, key);
    if (v.is_null())
        return true;
    if (!v.is_string())
        return false;
    into = v.get<std::string>();
    return true;
}

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters: where `char` is signed, bytes from 0x80 up would be negative and count
        // as below 0x20, refusing all non-ASCII text.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            return true;
    }
    return false;
}

Result<std::string> identifier(std::string_view text) {
    if (text.empty() || text.size() > 128 ||
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
            std::string_view::npos)
        return fail("invalid_identifier");
    return std::string(text);
}

bool address(std::string_view text) {
    if (text.size() > 254 || support::trim_unicode(text).empty())
        return false;
    if (has_control(text) || text.find_first_of(" \",;<>") != std::string_view::npos)
        return false;
    auto at = text.find('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    auto domain = text.substr(at + 1);
    return domain.find('.') != std::string_view::npos && domain.find('@') == std::string_view::npos &&
           !domain.starts_with('.') && !text.ends_with('.');
}

std::string test_delivery_error(std::string_view code) {
    for (std::string_view known :
         {"rate_limited", "provider_busy", "remote_missing", "provider_rejected", "provider_permission"})
        if (code == known)
            return std::string(code);
    return "test_send_unknown";
}

void to_json(support::Json &out, const Content &content) {
    out = support::Json::object();
    out["html"] = content.html;
    // Missing CSS is written as an explicit null, so the key is present in either case.
    out["head_css"] = content.head_css ? support::Json(*content.head_css) : support::Json(nullptr);
}

void to_json(support::Json &out, const Source &source) {
    out = support::Json::object();
    out["path"] = source.path;
    out["commit"] = source.commit;
}

Result<Provider> Provider::from(std::string_view id) {
    auto definition = provider_registry::definition(id);
    if (!definition || (*definition)->backend != "draft")
        return fail("unknown_provider");
    auto adapter = provider_adapters::get(id);
    if (!adapter)
        return fail("unknown_provider");
    const auto *draft = std::get_if<provider_adapters::Adapter::Draft>(&(*adapter)->backend);
    // A provider built here has a non-null record, which `wire()` and `collection` dereference
    // without a test. A default-constructed `Provider` has none and must not be used with them.
    if (!draft || !draft->record)
        return fail("unknown_provider");
    Provider out;
    out.id_ = std::string(id);
    // The record is borrowed from the adapter, and copies of the provider share the pointer.
    out.wire_ = draft->record;
    return out;
}

Result<std::string> Provider::collection(std::string_view destination) const {
    // Checked first, so a destination such as "a/b" never reaches the adapter's path building.
    LX_TRY(identifier(destination));
    return wire_->collection(destination);
}

namespace {

// Created on first use and never destroyed, so a guard dropped during exit still finds it.
support::BusyKeys &active() {
    static auto *busy = new support::BusyKeys;
    return *busy;
}

} // namespace

Result<Operation> Operation::start(std::string key) {
    auto held = active().take(std::move(key));
    // Every failure to take the key is reported as busy, whatever its cause.
    if (!held)
        return fail("provider_busy");
    return Operation(std::move(*held));
}

// An identifier accepted by `identifier` cannot contain ":", so the last colon in the key
// separates the two parts without ambiguity.
std::string busy_key(std::string_view account, std::string_view destination) {
    return std::string(account) + ":" + std::string(destination);
}

} // namespace provider_drafts
