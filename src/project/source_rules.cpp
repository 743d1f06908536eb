// Which files are editable sources, and two small text rules shared by the source commands.
#include <array>

#include "context/build_info.h"
#include "editor/snippets.h"
#include "project/paths_impl.h"
#include "project/project.h"
#include "support/utf8.h"

namespace project {

// Only the last component of the path is judged; a path that yields no file name is refused.
bool permitted_text(const fs::path &path) {
    auto name = file_name(path);
    return name && permitted_name(*name, name_extension(*name));
}

// A snippet file passes by its whole name, before the missing-extension check, so it needs no
// extension. The extension is compared exactly, letter case included, so `ext` must come in lower
// case and without a dot.
bool permitted_name(std::string_view name, const std::optional<std::string> &ext) {
    if (support::is_utf8(name) && snippets::is_snippet_file(name))
        return true;
    if (!ext)
        return false;
    static constexpr std::array<std::string_view, 15> SOURCE_EXTENSIONS = {
        "md",  "ts",  "js",  "htm",  "css",  "txt",  "tsx",     "jsx",
        "mjs", "cjs", "vue", "html", "mjml", "json", "markdown"};
    for (auto candidate : SOURCE_EXTENSIONS)
        if (*ext == candidate)
            return true;
    if (*ext == "eml")
        return build_info::enabled("workspace.emlImport.fileOpen");
    if (*ext == "svg")
        return build_info::enabled("workspace.assetPreview.svg");
    return false;
}

// Bytes are checked without decoding: C2 85 (U+0085) is refused, while C2 A0 (a no-break space)
// passes. Empty text passes, and so does malformed UTF-8 without control bytes.
bool is_plain_text(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r')
            return false;
        if (c == 0x7F)
            return false;
        // U+0080 to U+009F are the only code points encoded as 0xC2 0x80..0x9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return false;
    }
    return true;
}

// At most one newline is added: empty text becomes "\n", and text ending in "\r\n" stays as it is.
std::string final_newline(std::string text) {
    if (text.empty() || text.back() != '\n')
        text.push_back('\n');
    return text;
}

} // namespace project
