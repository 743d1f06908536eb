/*
 * Turns the record of an unfinished import into JSON text and back. Writing checks nothing, while
 * reading refuses any text whose types or lengths do not fit, with one message for all cases, so a
 * caller cannot tell which rule failed. Both directions treat id lists alike: an absent list has
 * no key, and a missing id inside a list is a null that keeps its place.
 */
#include "git/import_journal.h"

#include "support/json.h"

namespace git {

namespace {

constexpr std::string_view INVALID = "Git import journal is invalid";

support::Json optional_ids(const std::vector<std::optional<std::string>> &ids) {
    auto list = support::Json::array();
    for (const auto &id : ids)
        list.push_back(id ? support::Json(*id) : support::Json(nullptr));
    return list;
}

// Absent and null both mean "not given"; otherwise an array of strings and nulls.
Result<std::optional<std::vector<std::optional<std::string>>>> read_optional_ids(const support::Json &object,
                                                                                 const char *key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::optional<std::vector<std::optional<std::string>>>{};
    if (!it->is_array())
        return fail(std::string(INVALID));
    std::vector<std::optional<std::string>> ids;
    for (const auto &item : *it) {
        if (item.is_null())
            ids.emplace_back();
        else if (item.is_string())
            ids.emplace_back(item.get<std::string>());
        else
            return fail(std::string(INVALID));
    }
    return std::optional(std::move(ids));
}

} // namespace

std::string journal_text(const ImportJournal &journal) {
    support::Json json = support::Json::object();
    json["commit"] = journal.commit;
    json["paths"] = journal.paths;
    if (journal.previous)
        json["previous"] = optional_ids(*journal.previous);
    if (journal.staged)
        json["staged"] = optional_ids(*journal.staged);
    return support::dump(json);
}

Result<ImportJournal> parse_journal(std::string_view text) {
    // Refusing duplicate keys leaves one possible reading of each field; keys that are not looked
    // up below are ignored.
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return fail(std::string(INVALID));
    const auto &object = *parsed;
    ImportJournal journal;
    auto commit = object.find("commit");
    auto paths = object.find("paths");
    if (commit == object.end() || !commit->is_string() || paths == object.end() || !paths->is_array())
        return fail(std::string(INVALID));
    journal.commit = commit->get<std::string>();
    for (const auto &path : *paths) {
        if (!path.is_string())
            return fail(std::string(INVALID));
        journal.paths.push_back(path.get<std::string>());
    }
    journal.previous = LX_TRY(read_optional_ids(object, "previous"));
    journal.staged = LX_TRY(read_optional_ids(object, "staged"));

    // Ids belong to paths by position, so a list that is given must be exactly as long as the
    // paths: 3 paths with 2 previous ids fail, and so does an empty previous array, while an
    // absent one passes.
    size_t count = journal.paths.size();
    if (count < 1 || count > MAX_EDITS || (journal.previous && journal.previous->size() != count) ||
        (journal.staged && journal.staged->size() != count))
        return fail(std::string(INVALID));
    return journal;
}

} // namespace git
