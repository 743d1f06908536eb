// The project's spelling settings: ".lanternix/spelling.json", read afresh under the workspace lock
// for every action and written atomically.
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "editor/spellcheck.h"
#include "project/held_files.h"
#include "project/project.h"
#include "support/json.h"
#include "support/unicode.h"

namespace spellcheck {

namespace fs = std::filesystem;

namespace {

// Turns one requested action on a project's spelling settings into a checked read, change and
// write of a JSON file. spelling_project checks the feature gates first, then locks the workspace,
// loads the file through config_read, changes the settings in memory and stores them with
// config_write. The limits below hold in both directions, so a file over them is refused on
// reading and a change that would pass them is refused before writing. Nothing is kept between
// calls; the answer goes through visible_config, which hides what the gates do not allow.
constexpr const char *CONFIG = "spelling_config";
constexpr const char *FILE_PATH = ".lanternix/spelling.json";
constexpr std::uint64_t FILE_LIMIT = 65'536;
constexpr std::size_t LIST_LIMIT = 100;
constexpr std::size_t WORD_LIMIT = 1'000;
constexpr std::size_t NAME_LIMIT = 80;

// No U+0000 to U+001F nor U+007F to U+009F; text that is not UTF-8 counts as holding one.
bool free_of_controls(std::string_view text) {
    // U8_NEXT moves i past a whole code point, so the loop has no step of its own, and it sets c
    // negative on malformed bytes. Going by code point matters: U+0085 is stored as C2 85, and 85
    // alone may also be part of an ordinary letter.
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        if (c < 0 || c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return false;
    }
    return true;
}

// A list key or language given by the interface.
bool valid_name(const std::optional<std::string> &name) {
    // NAME_LIMIT counts bytes, not characters: 80 bytes hold only 40 two-byte letters.
    return name && !name->empty() && name->size() <= NAME_LIMIT && free_of_controls(*name);
}

// The root locale keeps the result the same on every machine; under a Turkish locale "I" would
// become a dotless i and comparisons would differ.
std::string lower(const std::string &word) {
    icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(word);
    lowered.toLower(icu::Locale::getRoot());
    return support::utf8_from_utf16(std::u16string_view(lowered.getBuffer(), lowered.length()));
}

bool within_limits(const ProjectWords &settings) {
    if (settings.words.size() > LIST_LIMIT)
        return false;
    // WORD_LIMIT applies to the sum of the lists: 600 words in one and 401 in another make 1,001
    // and are refused.
    std::size_t total = 0;
    for (const auto &[key, list] : settings.words)
        total += list.size();
    return total <= WORD_LIMIT;
}

// Checks the shape only; lengths, counts and characters are left to config_read. Unknown keys are
// refused rather than skipped, because config_write builds the file from ProjectWords alone and
// would drop them.
Result<ProjectWords> from_json(const support::Json &json) {
    if (!json.is_object())
        return fail(CONFIG);
    for (const auto &[key, value] : json.items())
        if (key != "version" && key != "defaultLanguage" && key != "words")
            return fail(CONFIG);
    if (!json.contains("version") || !json.contains("words"))
        return fail(CONFIG);
    const auto &version = json["version"];
    // The type test comes first, so -1, 1.0 and "1" are all refused before the number is read.
    if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1)
        return fail(CONFIG);
    ProjectWords settings;
    if (json.contains("defaultLanguage") && !json["defaultLanguage"].is_null()) {
        if (!json["defaultLanguage"].is_string())
            return fail(CONFIG);
        settings.defaultLanguage = json["defaultLanguage"].get<std::string>();
    }
    if (!json["words"].is_object())
        return fail(CONFIG);
    for (const auto &[key, list] : json["words"].items()) {
        if (!list.is_array())
            return fail(CONFIG);
        // The entry is made even for an empty array, so an empty list survives a read and a write.
        auto &words = settings.words[key];
        for (const auto &word : list) {
            if (!word.is_string())
                return fail(CONFIG);
            words.push_back(word.get<std::string>());
        }
    }
    return settings;
}

} // namespace

void to_json(nlohmann::ordered_json &json, const ProjectWords &settings) {
    json = nlohmann::ordered_json::object();
    json["version"] = settings.version;
    json["defaultLanguage"] = settings.defaultLanguage ? nlohmann::ordered_json(*settings.defaultLanguage)
                                                       : nlohmann::ordered_json(nullptr);
    // Set before the loop so that settings without lists still write "words" as {}, which
    // from_json requires.
    json["words"] = nlohmann::ordered_json::object();
    for (const auto &[key, list] : settings.words)
        json["words"][key] = list;
}

std::string config_text(const ProjectWords &settings) {
    return support::Json(settings).dump(2);
}

// A missing file gives default settings, not an error. An existing one is accepted whole or not at
// all: a single bad word fails the read.
Result<ProjectWords> config_read(const fs::path &root) {
    LX_TRY(project::resolve(root, FILE_PATH));
    // Read beneath the held root, so a ".lanternix" swapped for a link shows nothing of elsewhere.
    auto type = LX_TRY(project::item_type(root, FILE_PATH));
    if (type == project::ItemType::missing)
        return ProjectWords{};
    auto text = LX_TRY(project::read_file(root, FILE_PATH, FILE_LIMIT));
    auto json = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!json)
        return fail(CONFIG);
    auto settings = LX_TRY(from_json(*json));
    if (!within_limits(settings))
        return fail(CONFIG);
    for (const auto &[key, list] : settings.words) {
        if (key.size() > NAME_LIMIT)
            return fail(CONFIG);
        for (const auto &word : list)
            if (!valid_word(word))
                return fail(CONFIG);
    }
    if (settings.defaultLanguage &&
        (settings.defaultLanguage->size() > NAME_LIMIT || !free_of_controls(*settings.defaultLanguage)))
        return fail(CONFIG);
    return settings;
}

// Under "*" words match by their lowercase form, elsewhere exactly: with "Foo" in the "*" list,
// allowing "foo" adds nothing and removing "foo" takes "Foo" out. The word is stored as typed. On
// "spelling_limit" the settings may already hold the new word, so the caller must discard them.
Status update_words(ProjectWords &settings, const std::string &key, const std::string &word, bool allow) {
    const bool any_language = key == "*";
    const std::string folded = any_language ? lower(word) : word;
    auto same = [&](const std::string &other) { return (any_language ? lower(other) : other) == folded; };
    auto &list = settings.words[key];
    if (allow) {
        if (std::none_of(list.begin(), list.end(), same)) {
            if (list.size() >= WORD_LIMIT)
                return fail("spelling_limit");
            list.push_back(word);
            std::sort(list.begin(), list.end());
        }
    } else {
        std::erase_if(list, same);
        // Only an emptied "*" list is dropped; a language's list stays, though empty, and still
        // counts towards LIST_LIMIT.
        if (any_language && list.empty())
            settings.words.erase(key);
    }
    if (!within_limits(settings))
        return fail("spelling_limit");
    return {};
}

// The project's own refusals say what is wrong; any other failure of the write is the config's.
static Status write_failure(const std::string &error) {
    if (error == project::ROOT_UNAVAILABLE || error == project::SYMBOLIC_LINK)
        return fail(error);
    return fail(CONFIG);
}

Status config_write(const fs::path &root, const ProjectWords &settings) {
    LX_TRY(project::resolve(root, ".lanternix"));
    LX_TRY(project::resolve(root, FILE_PATH));
    // Folder and file are made beneath the held root: a moved project gets no new folder at its
    // old place, and a ".lanternix" swapped for a link carries nothing out of the project.
    if (auto made = project::make_folders(root, ".lanternix"); !made)
        return write_failure(made.error());
    std::string text;
    // Serialising can throw, for instance on a string that is not UTF-8; the exception becomes an
    // ordinary failure here.
    try {
        text = config_text(settings);
    } catch (...) {
        return fail(CONFIG);
    }
    // The same limit as in config_read, so no file is written that would be too large to read
    // back. Word counts alone do not ensure this: 1,000 words of 66 bytes already exceed 65,536.
    if (text.size() > FILE_LIMIT)
        return fail("spelling_limit");
    if (auto written = project::write_file(root, FILE_PATH, text, true); !written)
        return write_failure(written.error());
    return {};
}

// Works on its own copy and must come after config_write: filtering earlier would erase the hidden
// lists from the file.
ProjectWords visible_config(ProjectWords settings) {
    if (!enabled("dictionaries.read"))
        settings.words.clear();
    else if (!enabled("dictionaries.projectWords"))
        settings.words.erase("*");
    if (!enabled("settings"))
        settings.defaultLanguage.reset();
    return settings;
}

Result<ProjectWords> spelling_project(project::Workspace &workspace, std::string_view window,
                                      std::string_view root, std::string_view action,
                                      const std::optional<std::string> &word,
                                      const std::optional<std::string> &dictionary,
                                      const std::optional<std::string> &language) {
    if (action == "read") {
        if (!(enabled("dictionaries.read") || enabled("settings")))
            return fail("spelling_disabled");
    } else if (action == "settings") {
        if (!enabled("settings"))
            return fail("spelling_disabled");
    } else if (action == "allow" || action == "remove") {
        // A missing dictionary compares unequal to "*" and passes this gate; valid_name refuses it
        // further down.
        if (!enabled("dictionaries.write") || (dictionary == "*" && !enabled("dictionaries.projectWords")))
            return fail("spelling_disabled");
    } else {
        return fail("spelling_operation");
    }
    // Read, change and write under the one workspace lock, so windows see each other's changes in turn.
    auto project = LX_TRY(workspace.lock(window));
    auto selected = LX_TRY(project::selected_for(project.root(), fs::path(std::string(root))));
    // A file that cannot be read or checked ends every action here, so a change never overwrites a
    // damaged file with fresh settings.
    auto settings = LX_TRY(config_read(selected));
    if (action == "settings") {
        if (language && !valid_name(language))
            return fail("spelling_language");
        // No language given clears the default, which is then written as null.
        settings.defaultLanguage = language;
        LX_TRY_VOID(config_write(selected, settings));
    } else if (action != "read") {
        if (!word || !valid_word(*word))
            return fail("spelling_word");
        if (!valid_name(dictionary))
            return fail("spelling_language");
        LX_TRY_VOID(update_words(settings, *dictionary, *word, action == "allow"));
        LX_TRY_VOID(config_write(selected, settings));
    }
    return visible_config(std::move(settings));
}

} // namespace spellcheck
