/*
 * Holds the member checks, error texts and string readers that chat records share; each failure is
 * returned as text for the caller to pass on.
 */
#include "chat/record_reader.h"

#include "ipc/args.h"

namespace chat_records {

Status check_members(const Json &object, const Where &where, std::span<const std::string_view> fields,
                     bool strict) {
    // Comes before the `strict` test so that lenient records refuse duplicates too. Without
    // `repeats` nothing is known about them and the check is skipped.
    if (where.repeats)
        if (const auto *repeat = support::repeated_in(*where.repeats, where.pointer))
            return fail("duplicate field `" + repeat->key + "`");
    if (!strict)
        return {};
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (auto field : fields)
            known = known || field == it.key();
        // The first unknown member met ends the check, so just one is reported.
        if (known)
            continue;
        std::string text = "unknown field `" + it.key() + "`, expected ";
        // A record with the single field `a` reads "expected `a`", without "one of".
        text += fields.size() == 1 ? "" : "one of ";
        for (std::size_t i = 0; i < fields.size(); ++i)
            text += (i ? ", `" : "`") + std::string(fields[i]) + "`";
        return fail(text);
    }
    return {};
}

std::string invalid_type(const Json &found, std::string_view expected) {
    return ipc::invalid_type(found, expected);
}

std::string missing_field(std::string_view field) {
    return "missing field `" + std::string(field) + "`";
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

Result<std::string> read_string(const Json &value) {
    if (!value.is_string())
        return fail(invalid_type(value, "a string"));
    return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Json &value) {
    // Null becomes an empty optional, whereas "" stays a present, empty string.
    if (value.is_null())
        return std::optional<std::string>();
    return std::optional<std::string>(LX_TRY(read_string(value)));
}

} // namespace chat_records
