/*
 * Recognises a request for ideas, builds the list of tasks and project files the model may draw
 * on, and turns the model's reply into a checked list of ideas. The catalogue ties the steps
 * together: its capabilities decide which ideas finish accepts, and its files supply names for the
 * built-in ones. The caller therefore has to hand finish the same catalogue that went into the
 * prompt. A null catalogue offers nothing, so finish then returns an empty list. The limits below
 * are enforced in code, whatever the prompt asks of the model.
 */
#include "chat/suggestions.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "context/build_info.h"
#include "project/walk.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/utf8.h"

namespace chat_suggestions {
namespace {

using support::Json;

// Compared with text that is already lowercased, single-spaced and stripped of outer punctuation,
// so an entry written any other way could not match. Accents are not folded, which is why some
// Spanish phrases appear both with and without them.
constexpr std::string_view PHRASES[] = {"what can i do",
                                        "what can you do",
                                        "what can you help me with",
                                        "what else can i do",
                                        "what else can you do",
                                        "how can you help",
                                        "give me some ideas",
                                        "give me suggestions",
                                        "suggest some tasks",
                                        "show me what i can do",
                                        "help me get started",
                                        "what can i try",
                                        "what should i work on",
                                        "any ideas",
                                        "what can i ask you",
                                        "how do i get started",
                                        "qué me sugieres",
                                        "qué puedo hacer",
                                        "que puedo hacer",
                                        "qué puedes hacer",
                                        "que puedes hacer",
                                        "dame algunas ideas",
                                        "dame sugerencias"};
// The leading space belongs to the entry, because what remains after a phrase still begins with
// it: "what can i do here" minus "what can i do" leaves " here".
constexpr std::string_view SUFFIXES[] = {" here",
                                         " with this project",
                                         " in this project",
                                         " for this project",
                                         " with these files",
                                         " in lanternix",
                                         " aquí",
                                         " en este proyecto",
                                         " con este proyecto"};

constexpr std::string_view SHARING =
    "Relative filenames only; file contents are not included. Image editing requires an OpenAI API "
    "connection. "
    "Screenshots require a Lanternix connection. Provider tasks require the corresponding connection.";

// Counts the entries the walk reports, including folders and files refused later, so it bounds the
// work done and not the length of the result.
constexpr std::size_t MAX_ENTRIES = 2000;
constexpr std::size_t MAX_DEPTH = 10;
constexpr std::size_t MAX_FILES = 64;
// With four kinds, 4 x 16 is 64, so MAX_FILES is reached only when all four are full. A fifth kind
// would let the total cut off files whose own kind still had room.
constexpr std::size_t MAX_PER_KIND = 16;
constexpr std::size_t MAX_PATH_BYTES = 256;
constexpr std::size_t MAX_IDEAS = 12;
// Measured in bytes after trimming; a letter such as "é" takes two in UTF-8.
constexpr std::size_t MAX_IDEA_BYTES = 600;

bool on(std::string_view key) {
    return build_info::enabled(key);
}
bool assistant(std::string_view suffix) {
    return on("integrations.chat.assistant." + std::string(suffix));
}

bool is_white(std::string_view character) {
    return support::trim_unicode(character).empty();
}

// ASCII punctuation, "¿" or "¡".
bool edge_punctuation(std::string_view character) {
    // The four ranges step around the digits and the upper and lower case letters.
    if (character.size() == 1) {
        unsigned char c = character[0];
        return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
               (c >= 0x7B && c <= 0x7E);
    }
    // Each of these marks is two bytes in UTF-8, so the whole character is compared and not a
    // single byte.
    return character == "\xC2\xBF" || character == "\xC2\xA1";
}

// Cuts text into views of one character each, so that stripping from either end cannot split a
// multi-byte character. The views point into text, which has to outlive them.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        support::next_char(text, pos);
        out.push_back(text.substr(start, pos - start));
    }
    return out;
}

// A control character: U+0000 to U+001F or U+007F to U+009F.
bool control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The task string must equal the one catalogue puts in capabilities, because finish matches the
// two by comparison. A task renamed in one place only would silently disappear from the built-in
// ideas.
struct Idea {
    std::string_view task, english, spanish;
};
// The built-in ideas are shown in this order. An entry without "{}" names no file and passes
// through fill unchanged.
constexpr Idea IDEAS[] = {
    {"checks", "Open {} and search for accessibility, link and image issues.",
     "Abre {} y busca problemas de accesibilidad, enlaces e imágenes."},
    {"screenshots",
     "Generate screenshots for {} using your saved email clients (Lanternix connection required).",
     "Genera capturas de {} con tus clientes guardados (requiere conectar Lanternix)."},
    {"images",
     "Attach {} and ask me to change its colours or other details (OpenAI API connection required).",
     "Adjunta {} y pídeme cambiar sus colores u otros detalles (requiere conectar OpenAI API)."},
    {"copy", "Improve the subject, preheader and calls to action in {}.",
     "Mejora el asunto, el preencabezado y las llamadas a la acción de {}."},
    {"localize", "Create a translated version of {}, preserving its merge tags.",
     "Crea una versión traducida de {} conservando sus variables."},
    {"refactor", "Refactor {} and identify reusable markup.",
     "Refactoriza {} e identifica marcado reutilizable."},
    {"personalization", "Try realistic and long values for the merge tags in {}.",
     "Prueba valores realistas y largos para las variables de {}."},
    {"git", "Review the current Git changes and explain possible rendering risks.",
     "Revisa los cambios de Git y explica posibles riesgos de renderizado."},
    {"templates", "Browse templates from a connected email provider and import one for editing.",
     "Explora plantillas de un proveedor conectado e importa una para editarla."},
    {"drafts", "Create a new email variant as an unsaved draft.",
     "Crea una variante del correo como borrador sin guardar."},
    {"snippets", "Extract repeated markup into a reusable snippet.",
     "Extrae marcado repetido como un fragmento reutilizable."},
};
constexpr Idea HELP = {
    "help", "Describe what you want to build, or open a folder to get file-specific ideas.",
    "Describe lo que quieres crear o abre una carpeta para recibir ideas sobre tus archivos."};

// Replaces the first "{}" only. The inserted value is not scanned again, so a filename that itself
// contains "{}" stays intact.
std::string fill(std::string_view text, std::string_view value) {
    std::string out(text);
    if (auto at = out.find("{}"); at != std::string::npos)
        out.replace(at, 2, value);
    return out;
}

// A walked path the model may see: UTF-8 of at most 256 bytes, no control character, no backslash,
// no segment beginning with ".".
bool listable(std::string_view path) {
    // The UTF-8 test has to come before the loop below, which decodes the path character by
    // character.
    if (path.size() > MAX_PATH_BYTES || !support::is_utf8(path) || path.find('\\') != std::string_view::npos)
        return false;
    for (std::size_t pos = 0; pos < path.size();)
        if (control(support::next_char(path, pos)))
            return false;
    std::size_t start = 0;
    while (true) {
        // Tested at the start of each segment: "src/.cache/a.html" passes at "src", then is
        // refused at ".cache". A dot inside a name, as in "a.html", does no harm.
        if (path.substr(start).starts_with("."))
            return false;
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

} // namespace

bool requested(std::string_view text) {
    auto chars = characters(support::trim_unicode(text));
    std::size_t first = 0, last = chars.size();
    // Strips whole runs such as "?!". The bounds test stops a message made only of punctuation
    // from running past the end; it leaves an empty text, which matches no phrase.
    while (first < last && edge_punctuation(chars[first]))
        ++first;
    while (last > first && edge_punctuation(chars[last - 1]))
        --last;
    std::string middle;
    for (std::size_t i = first; i < last; ++i)
        middle += chars[i];
    std::string lowered = support::unicode_lower(middle);
    std::string words;
    bool pending_space = false;
    for (auto c : characters(lowered)) {
        if (is_white(c)) {
            // The space is only noted here and written when the next visible character arrives.
            // Runs thus shrink to one space, and leading or trailing white space is never written.
            pending_space = !words.empty();
            continue;
        }
        if (pending_space)
            words += ' ';
        pending_space = false;
        words += c;
    }
    for (auto phrase : PHRASES) {
        if (!std::string_view(words).starts_with(phrase))
            continue;
        std::string_view rest = std::string_view(words).substr(phrase.size());
        if (rest.empty() || std::find(std::begin(SUFFIXES), std::end(SUFFIXES), rest) != std::end(SUFFIXES))
            return true;
    }
    return false;
}

// The result views a string literal, so it may be stored for as long as needed, as catalogue does.
// An unlisted extension gives nullopt, which keeps the file out of the catalogue.
std::optional<std::string_view> kind(std::string_view path) {
    auto dot = path.rfind('.');
    // "page.test.TSX" gives "tsx" and so "email". Without a dot the whole path is compared:
    // "Makefile" becomes "makefile" and matches nothing.
    std::string extension = support::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
    static constexpr std::pair<std::string_view, std::string_view> KINDS[] = {
        {"html", "email"},    {"htm", "email"},         {"mjml", "email"},   {"jsx", "email"},
        {"tsx", "email"},     {"vue", "email"},         {"js", "code"},      {"ts", "code"},
        {"rb", "code"},       {"py", "code"},           {"css", "code"},     {"scss", "code"},
        {"sass", "code"},     {"less", "code"},         {"erb", "code"},     {"svg", "code"},
        {"png", "image"},     {"jpg", "image"},         {"jpeg", "image"},   {"webp", "image"},
        {"md", "document"},   {"markdown", "document"}, {"txt", "document"}, {"json", "document"},
        {"yaml", "document"}, {"yml", "document"}};
    for (auto [ext, name] : KINDS)
        if (extension == ext)
            return name;
    return std::nullopt;
}

// Capabilities come from the build flags and the service, files from a walk of root. With no root,
// or with project or source context switched off, the files array stays empty but the tasks are
// still offered.
Json catalogue(const std::optional<std::filesystem::path> &root, const std::optional<std::string> &source,
               std::string_view service) {
    if (!on("integrations.chat.assistant.suggestions.enabled") || !on("integrations.chat.enabled") ||
        !on("integrations.chat.assistant.enabled"))
        return nullptr;
    // Added whatever the flags below say, so that finish has an idea left when no other task is
    // available.
    Json capabilities = Json::array({"help"});
    const bool tasks = assistant("tasks.enabled");
    // The four text tasks need the common tasks flag as well as their own. Image editing needs
    // both of its flags and a service other than "cursor".
    const std::pair<const char *, bool> offered[] = {
        {"checks", assistant("runChecks")},
        {"screenshots", assistant("screenshots.run")},
        {"images",
         assistant("imageEditing.enabled") && service != "cursor" && assistant("imageEditing.openai")},
        {"copy", tasks && assistant("tasks.copy")},
        {"localize", tasks && assistant("tasks.localize")},
        {"refactor", tasks && assistant("tasks.refactor")},
        {"personalization", tasks && assistant("tasks.personalization")},
        {"git", assistant("context.git")},
        {"templates", assistant("providerLibrary")},
        {"drafts", assistant("artifacts")},
        {"snippets", assistant("snippets")},
    };
    for (auto [task, available] : offered)
        if (available)
            capabilities.push_back(task);

    Json files = Json::array();
    bool truncated = false;
    if (root && on("integrations.chat.assistant.suggestions.projectContext") &&
        on("integrations.chat.sourceContext")) {
        struct Candidate {
            std::string path, lowered;
            std::string_view kind;
        };
        std::vector<Candidate> candidates;
        std::size_t entries = 0;
        project::WalkOptions options;
        options.prune = {".git", "dist", "build", "target", ".lanternix", "node_modules"};
        // One thread, so that every call stops at the same 2,000 entries.
        options.threads = 1;
        (void)project::walk(*root, options, [&](const project::WalkEntry &entry) {
            // The 2,001st entry sets the flag and ends the walk, so a project of exactly 2,000
            // entries still counts as complete.
            if (++entries > MAX_ENTRIES) {
                truncated = true;
                return project::WalkStep::Stop;
            }
            // Depth is the number of path segments: "a/b" has one slash and depth 2. A folder at
            // depth 10 is reported but not entered, so the deepest files listed are at depth 10.
            // Skipping it does not set truncated.
            std::size_t depth = 1 + std::count(entry.path.begin(), entry.path.end(), '/');
            if (entry.kind == project::WalkKind::Folder)
                return depth >= MAX_DEPTH ? project::WalkStep::Skip : project::WalkStep::Continue;
            if (entry.kind != project::WalkKind::File || !entry.error.empty() || !listable(entry.path))
                return project::WalkStep::Continue;
            if (auto k = kind(entry.path))
                candidates.push_back({std::string(entry.path), support::ascii_lower(entry.path), *k});
            return project::WalkStep::Continue;
        });
        // Puts the open source first, so that neither limit below can drop it and finish finds it
        // before others of its kind. This needs source spelled exactly as the walk spells the
        // path. The rest follow by path without regard to ASCII case.
        std::sort(candidates.begin(), candidates.end(), [&](const Candidate &a, const Candidate &b) {
            bool a_first = source && a.path == *source, b_first = source && b.path == *source;
            if (a_first != b_first)
                return a_first;
            return a.lowered < b.lowered;
        });
        std::map<std::string_view, std::size_t> per_kind;
        for (const auto &c : candidates) {
            // With 20 emails and 3 images, 16 emails and 3 images are kept and truncated becomes
            // true. The loop goes on after a refusal because another kind may still have room.
            if (files.size() >= MAX_FILES || per_kind[c.kind] >= MAX_PER_KIND) {
                truncated = true;
                continue;
            }
            ++per_kind[c.kind];
            files.push_back(Json{{"path", c.path}, {"kind", c.kind}});
        }
    }
    return Json{{"capabilities", std::move(capabilities)},
                {"files", std::move(files)},
                {"sharing", SHARING},
                {"truncated", truncated}};
}

// Filters the model's ideas first and uses the built-in ones only when none survive; the two are
// never mixed. An answer that is null or has the wrong shape simply counts as having no ideas.
void finish(Json &answer, const Json &catalogue, std::string_view locale) {
    const bool spanish = locale == "es";
    std::vector<std::string> offered;
    if (catalogue.is_object() && catalogue.contains("capabilities") && catalogue["capabilities"].is_array())
        for (const auto &task : catalogue["capabilities"])
            if (task.is_string())
                offered.push_back(task.get<std::string>());
    auto is_offered = [&](std::string_view task) {
        return std::find(offered.begin(), offered.end(), task) != offered.end();
    };

    Json ideas = Json::array();
    std::vector<std::string> seen;
    // Points into answer, as do the text views taken below, so answer must not be overwritten
    // until the kept ideas have been copied.
    const Json *proposed =
        answer.is_object() && answer.contains("suggestions") ? &answer["suggestions"] : nullptr;
    if (proposed && proposed->is_array()) {
        for (const auto &item : *proposed) {
            if (ideas.size() >= MAX_IDEAS)
                break;
            if (!item.is_object() || !item.contains("task") || !item.contains("text") ||
                !item["task"].is_string() || !item["text"].is_string() ||
                !is_offered(item["task"].get_ref<const std::string &>()))
                continue;
            std::string_view text = support::trim_unicode(item["text"].get_ref<const std::string &>());
            if (text.empty() || text.size() > MAX_IDEA_BYTES)
                continue;
            bool clean = true;
            for (std::size_t pos = 0; pos < text.size() && clean;) {
                char32_t c = support::next_char(text, pos);
                // Tab and newline are control characters too, but are allowed in an idea; any
                // other one rejects the whole idea.
                clean = !control(c) || c == '\t' || c == '\n';
            }
            // Duplicates are found by trimmed, lowercased text, whatever their task: after "Open
            // A.html", a later "open a.html" is dropped and the first spelling is kept.
            std::string lowered = support::unicode_lower(text);
            if (!clean || std::find(seen.begin(), seen.end(), lowered) != seen.end())
                continue;
            seen.push_back(std::move(lowered));
            ideas.push_back(Json{{"task", item["task"]}, {"text", text}});
        }
    }

    if (ideas.empty()) {
        // Takes the first file of the wanted kind. Catalogue order makes that the open source when
        // it is of this kind.
        auto first_of = [&](std::string_view wanted) -> std::optional<std::string> {
            if (catalogue.is_object() && catalogue.contains("files") && catalogue["files"].is_array())
                for (const auto &file : catalogue["files"])
                    if (file.is_object() && file.value("kind", "") == wanted && file.contains("path") &&
                        file["path"].is_string())
                        return "`" + file["path"].get<std::string>() + "`";
            return std::nullopt;
        };
        // The general wording keeps the sentence whole when no email is listed: "Open an HTML
        // email and search for ...".
        std::string email = first_of("email").value_or(spanish ? "un correo HTML" : "an HTML email");
        auto image = first_of("image");
        for (const auto &idea : IDEAS) {
            if (!is_offered(idea.task) || ideas.size() >= MAX_IDEAS)
                continue;
            // This idea asks the user to attach a particular image, so it is left out when there
            // is none to name.
            if (idea.task == "images" && !image)
                continue;
            std::string_view text = spanish ? idea.spanish : idea.english;
            ideas.push_back(
                Json{{"task", idea.task}, {"text", fill(text, idea.task == "images" ? *image : email)}});
        }
        // Reached when no other built-in idea was offered. The second test keeps the list empty
        // for a null catalogue.
        if (ideas.empty() && is_offered(HELP.task))
            ideas.push_back(Json{{"task", HELP.task}, {"text", spanish ? HELP.spanish : HELP.english}});
    }

    // Nothing else from the model's answer survives: the whole object is replaced, with no edits
    // and a null action, so a reply to a request for ideas carries no change to apply.
    answer = Json{{"message", spanish ? "Estas son algunas cosas que puedes probar:"
                                      : "Here are some things you could try:"},
                  {"suggestions", std::move(ideas)},
                  {"edits", Json::array()},
                  {"action", nullptr}};
}

} // namespace chat_suggestions
