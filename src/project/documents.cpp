// Editable sources as documents: text plus the revision that guards saves against changes
// made outside the application.
#include <nlohmann/json.hpp>

#include "project/project.h"
#include "support/json.h"
#include "support/utf8.h"

namespace project {

void to_json(nlohmann::ordered_json &json, const Document &document) {
    json = nlohmann::ordered_json{{"content", document.content}, {"revision", document.revision}};
}

Result<Document> document_from_json(const nlohmann::ordered_json &json) {
    if (!json.is_object())
        return fail(std::string("invalid type: ") + json.type_name() + ", expected struct Document");
    Document document;
    for (auto [key, field] :
         {std::pair{"content", &document.content}, std::pair{"revision", &document.revision}}) {
        auto it = json.find(key);
        if (it == json.end())
            return fail(std::string("missing field `") + key + "`");
        if (!it->is_string())
            return fail(std::string("invalid type: ") + it->type_name() + ", expected a string for `" + key +
                        "`");
        *field = it->get<std::string>();
    }
    return document;
}

Result<Document> parse_document(std::string_view text) {
    auto json = LX_TRY(support::parse_json(text, {.refuse_duplicate_keys = true}));
    return document_from_json(json);
}

Result<Document> read(const fs::path &root, std::string_view relative) {
    fs::path path = LX_TRY(resolve(root, relative));
    if (!permitted_text(path))
        return fail("Unsupported source type");
    std::string bytes = LX_TRY(bounded_read(path, SOURCE_LIMIT));
    std::string revision = digest(bytes);
    if (!support::is_utf8(bytes))
        return fail("Source must be UTF-8");
    return Document{std::move(bytes), std::move(revision)};
}

Result<Document> write(const fs::path &root, std::string_view relative, std::string content,
                       const std::optional<std::string> &expected_revision) {
    fs::path path = LX_TRY(resolve(root, relative));
    if (!permitted_text(path))
        return fail("Unsupported source type");
    if (content.size() > SOURCE_LIMIT)
        return fail("Source exceeds the size limit");
    if (expected_revision) {
        // The check and the write below run under the caller's workspace lock, so no other
        // command of this process can slip a write in between.
        Document current = LX_TRY(read(root, relative));
        if (current.revision != *expected_revision)
            return fail("The file changed outside Desktop");
    }
    // Without a revision the caller has never seen this file: it may only create one.
    LX_TRY_VOID(atomic_write(path, content, expected_revision.has_value()));
    std::string revision = digest(content);
    return Document{std::move(content), std::move(revision)};
}

} // namespace project
