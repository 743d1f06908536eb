#pragma once
// spellcheck: spelling of the sources open in editor windows through the system spell checker
// (platform::spell), with a table of spell documents per window, request identifiers, limits on
// text, results and concurrency, a time limit on checks, and the project's own spelling settings
// in ".lanternix/spelling.json".
//
// Locks: the spell-document table and the workspace lock are never held together.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}
namespace platform::spell {
class Checker;
}

namespace spellcheck {

inline constexpr std::size_t TEXT_LIMIT = 16'384;  // UTF-16 code units per check or suggestion request
inline constexpr std::size_t RESULT_LIMIT = 128;   // results examined per check
inline constexpr std::size_t DOCUMENT_LIMIT = 128; // spell documents in all windows
inline constexpr std::size_t PENDING_LIMIT = 32;   // pending checks per document
inline constexpr std::chrono::milliseconds CHECK_WAIT{12'000};

struct Dictionaries {
    std::vector<std::string> available;
    std::vector<std::string> preferred;
    std::string current;
    bool automatic = false;
    std::string revision;
};
void to_json(nlohmann::ordered_json &json, const Dictionaries &record);

struct WordRange {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool operator==(const WordRange &) const = default;
};
void to_json(nlohmann::ordered_json &json, const WordRange &range);

struct Checked {
    std::string requestId;
    std::string dictionary;
    std::vector<WordRange> ranges;
    bool partial = false;
};
void to_json(nlohmann::ordered_json &json, const Checked &record);

// The feature gate of one kind ("checking", "suggestions", "discovery", "ignores", "settings",
// "dictionaries.read", "dictionaries.write", "dictionaries.projectWords").
bool enabled(std::string_view kind);
// The window shows `root` and `document` is a path inside it (the project's own errors otherwise).
Status context(project::Workspace &workspace, std::string_view window, std::string_view root,
               std::string_view document);
// label, U+0000, root, U+0000, document.
std::string doc_key(std::string_view label, std::string_view root, std::string_view document);
// 1 to 80 characters, no control character and no white space.
bool valid_word(std::string_view word);
// from < to <= the UTF-16 length of `text`, neither end inside a surrogate pair.
bool valid_range(std::u16string_view text, std::uint64_t from, std::uint64_t to);

// The commands. They wait for the main thread: never call them there.
Result<Dictionaries> spelling_dictionaries(shell::App &app);
Result<Checked> spelling_check(shell::App &app, project::Workspace &workspace, std::string_view window,
                               std::string_view root, std::string_view document, std::string request_id,
                               std::string_view text, std::string dictionary);
Result<std::vector<std::string>> spelling_suggestions(shell::App &app, project::Workspace &workspace,
                                                      std::string_view window, std::string_view root,
                                                      std::string_view document, std::string_view text,
                                                      std::uint64_t from, std::uint64_t to,
                                                      const std::string &dictionary);
Status spelling_ignore(shell::App &app, project::Workspace &workspace, std::string_view window,
                       std::string_view root, std::string_view document, const std::string &word);
Status spelling_close_document(shell::App &app, std::string_view window, std::string_view root,
                               std::string_view document);

// A destroyed window: every spell document of `label` is closed.
void closed(shell::App &app, std::string_view label);

// ---- Project spelling settings (spelling_project.cpp) ----

struct ProjectWords {
    std::uint32_t version = 1;
    std::optional<std::string> defaultLanguage;
    std::map<std::string, std::vector<std::string>> words;
    bool operator==(const ProjectWords &) const = default;
};
void to_json(nlohmann::ordered_json &json, const ProjectWords &settings);

// The settings of the project under `root`, the defaults when the file is absent, or an error.
Result<ProjectWords> config_read(const std::filesystem::path &root);
Status update_words(ProjectWords &settings, const std::string &key, const std::string &word, bool allow);
Status config_write(const std::filesystem::path &root, const ProjectWords &settings);
ProjectWords visible_config(ProjectWords settings);
// The two-space indented text the file holds, without a final newline.
std::string config_text(const ProjectWords &settings);

// The command: "read", "settings", "allow" or "remove", under the workspace lock.
Result<ProjectWords> spelling_project(project::Workspace &workspace, std::string_view window,
                                      std::string_view root, std::string_view action,
                                      const std::optional<std::string> &word,
                                      const std::optional<std::string> &dictionary,
                                      const std::optional<std::string> &language);

namespace testing {
// The checker the commands use (nullptr: platform::spell::shared()).
void set_checker(platform::spell::Checker *checker);
// How long a check waits for its answer (CHECK_WAIT when not set).
void set_check_wait(std::chrono::milliseconds wait);
// Forgets every spell document.
void reset_documents();
// Pending request identifiers of a document, for assertions.
std::size_t pending(std::string_view key);
} // namespace testing

} // namespace spellcheck
