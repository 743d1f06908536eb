// Editable sources as documents: text plus the revision that guards saves against changes
// made outside the application.
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "project/paths_impl.h"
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

namespace {

Result<Document> document_of(std::string bytes) {
    std::string revision = digest(bytes);
    if (!support::is_utf8(bytes))
        return fail("Source must be UTF-8");
    return Document{std::move(bytes), std::move(revision)};
}

} // namespace

// The path is checked by name first, so every refusal keeps its text and order; the file itself is
// then reached through descriptors, so a folder swapped for a link in between cannot redirect it.
Result<Document> read(const fs::path &root, std::string_view relative) {
    fs::path path = LX_TRY(resolve(root, relative));
    if (!permitted_text(path))
        return fail("Unsupported source type");
    auto file = LX_TRY(open_project_file(root, relative, false));
    return document_of(LX_TRY(read_at(file.folder.get(), file.name, SOURCE_LIMIT)));
}

Result<Document> write(const fs::path &root, std::string_view relative, std::string content,
                       const std::optional<std::string> &expected_revision) {
    fs::path path = LX_TRY(resolve(root, relative));
    if (!permitted_text(path))
        return fail("Unsupported source type");
    if (content.size() > SOURCE_LIMIT)
        return fail("Source exceeds the size limit");
    // Without a revision the caller has never seen this file: it may only create one, and the
    // folders on the way are made.
    auto file = LX_TRY(open_project_file(root, relative, !expected_revision));
    if (expected_revision) {
        // The check and the write below run under the caller's workspace lock, so no other
        // command of this process can slip a write in between.
        Document current = LX_TRY(document_of(LX_TRY(read_at(file.folder.get(), file.name, SOURCE_LIMIT))));
        if (current.revision != *expected_revision)
            return fail("The file changed outside Desktop");
    } else {
        // A link put in place of the name since the check would be replaced, never followed, by the
        // exclusive move; refusing it keeps the answer the path rules give.
        struct stat info;
        if (::fstatat(file.folder.get(), file.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode))
            return fail(SYMBOLIC_LINK);
    }
    LX_TRY_VOID(
        write_at(file.folder.get(), file.shown_folder, file.name, content, expected_revision.has_value()));
    std::string revision = digest(content);
    return Document{std::move(content), std::move(revision)};
}

} // namespace project
