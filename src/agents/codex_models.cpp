/*
 * Checks model ids and labels, and turns one page of a model listing into typed entries. A narrow
 * ASCII test underlies the id check, which adds a bracketed form for two services, while a wider
 * UTF-8 test judges labels and page cursors. The page reader applies both to the entries that are
 * not hidden and gives up at the first bad one, so a caller receives a fully checked page or an
 * error, never part of a page. No state is kept between calls.
 */
#include "agents/codex_models.h"

#include "support/utf8.h"

namespace codex_models {
namespace {

constexpr std::size_t MAX_PART = 200;

bool alnum(char c) {
    // Explicit ASCII ranges keep the result independent of the locale and well defined for
    // negative char values.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 200 bytes, beginning with a letter or digit, only letters, digits and "-./:_".
bool plain(std::string_view text) {
    if (text.empty() || text.size() > MAX_PART || !alnum(text[0]))
        return false;
    for (char c : text)
        if (!alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_')
            return false;
    return true;
}

// 1 to `limit` bytes of UTF-8 with no C0 control character, no DEL and no C1 control character
// (U+0080 to U+009F, encoded as C2 80 to C2 9F).
bool label_text(std::string_view text, std::size_t limit) {
    if (text.empty() || text.size() > limit || !support::is_utf8(text))
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F)
            return false;
        // The text is known to be valid UTF-8 here, so the byte after C2 is at least 80 and only
        // the upper bound needs testing.
        if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
            return false;
    }
    return true;
}

constexpr std::string_view UNAVAILABLE = "codex_models_unavailable";
constexpr std::size_t MAX_PAGE = 200;

} // namespace

bool valid_label(std::string_view text) {
    return label_text(text, 240);
}

bool valid_agent_id(std::string_view service, std::string_view id) {
    if (plain(id))
        return true;
    // The size limit covers the whole id, brackets included.
    if (id.size() > MAX_PART || (service != "claudeCode" && service != "cursor") || id.empty() ||
        id.back() != ']')
        return false;
    std::string_view inner = id.substr(0, id.size() - 1);
    auto open = inner.find('[');
    if (open == std::string_view::npos || !plain(inner.substr(0, open)))
        return false;
    std::string_view list = inner.substr(open + 1);
    // For "base[fast,effort=high]" the pieces are "fast" and "effort=high", and each side of "="
    // must be plain. "base[]" and "base[fast,]" fail on an empty piece, and "a=b=c" fails because
    // "=" is not a plain character.
    while (true) {
        auto comma = list.find(',');
        std::string_view piece = list.substr(0, comma);
        auto equals = piece.find('=');
        bool ok = equals == std::string_view::npos
                      ? plain(piece)
                      : plain(piece.substr(0, equals)) && plain(piece.substr(equals + 1));
        if (!ok)
            return false;
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

Result<Page> page(const support::Json &result) {
    auto unavailable = [] { return fail(std::string(UNAVAILABLE)); };
    if (!result.is_object())
        return unavailable();
    auto data = result.find("data");
    if (data == result.end() || !data->is_array() || data->size() > MAX_PAGE)
        return unavailable();
    Page out;
    for (const auto &entry : *data) {
        if (!entry.is_object())
            return unavailable();
        // Hidden entries are skipped before their other members are looked at, so a malformed one
        // does not spoil the page.
        if (auto hidden = entry.find("hidden"); hidden != entry.end() && *hidden == support::Json(true))
            continue;
        auto model = entry.find("model");
        if (model == entry.end() || !model->is_string())
            return unavailable();
        const auto &id = model->get_ref<const std::string &>();
        // The plain form only: the bracket form is ours to add, never the server's.
        if (!valid_agent_id("codex", id))
            return unavailable();
        auto display = entry.find("displayName");
        // A missing or non-string display name falls back to the id, but a string that fails the
        // label test rejects the page.
        std::string name = display != entry.end() && display->is_string() ? display->get<std::string>() : id;
        if (!label_text(name, 240))
            return unavailable();
        auto is_default = entry.find("isDefault");
        out.models.push_back(
            {id, std::move(name),
             is_default != entry.end() && is_default->is_boolean() && is_default->get<bool>()});
    }
    auto cursor = result.find("nextCursor");
    if (cursor != result.end() && !cursor->is_null()) {
        if (!cursor->is_string() || !label_text(cursor->get_ref<const std::string &>(), 4096))
            return unavailable();
        out.next_cursor = cursor->get<std::string>();
    }
    // An empty page that still names a successor would let a caller go on without progress. The
    // raw array is tested, so a page holding only hidden models may still lead to the next.
    if (out.next_cursor && data->empty())
        return unavailable();
    return out;
}

} // namespace codex_models
