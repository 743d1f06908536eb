#pragma once
// The snippet library and project snippets.
//
// The personal library is a git repository in the application data folder ("snippets/"), cloned
// once from the maker's public snippet repository: the snippet files of the remote branch as
// cloned are the built-ins, and every snippet the user saves is one commit of the journaled import
// commit. Project snippets are plain files under ".lanternix/snippets" of a project, neither
// committed nor locked. Both use one file form: a TOML front matter between "+++" lines holding
// only `name`, then the text unchanged.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "git/git.h"
#include "support/guarded.h"
#include "support/result.h"

namespace shell {
class App;
}
namespace project {
class Workspace;
}

namespace snippets {

namespace fs = std::filesystem;

// A snippet's text and its whole file are at most this many bytes.
inline constexpr std::size_t TEXT_LIMIT = 262'144;
inline constexpr std::size_t NAME_LIMIT = 200;
// Built-ins, working-tree snippets and legacy lists hold at most this many snippets.
inline constexpr std::size_t SET_LIMIT = 1'000;

// Where the library is cloned from on first use. Only tests pass another URL, in-process.
inline constexpr std::string_view REPOSITORY_URL = "https://github.com/lanternix/snippets.git";

struct Snippet {
    std::string name;
    std::string text;
    bool operator==(const Snippet &) const = default;
};
// {"name", "text"} in that order.
void to_json(nlohmann::ordered_json &json, const Snippet &snippet);
// {name, text} (other members ignored) or [name, text]; the error describes what is wrong.
Result<Snippet> snippet_from_json(const nlohmann::ordered_json &json);

// The lock every library task holds for its whole run; registered at start-up. It guards no data:
// once a holder fails by an exception, every later library task answers
// snippet_repository_invalid.
struct SnippetLibrary {
    support::Guarded<bool> lock;
};

// ---- File form

// True when the name, ASCII letters lower-cased, ends in ".html.snippet" (that name alone counts).
bool is_snippet_file(std::string_view name);
// The file name of a snippet this module creates: SHA-256 of the name in hex + ".html.snippet".
std::string file_name(std::string_view name);
// snippet_invalid unless the trimmed name is not empty, the name is at most 200 bytes without
// NUL, LF or CR, and the text is 1 to 262,144 bytes.
Status validate(const Snippet &snippet);
// The file bytes, or snippet_invalid (the snippet, or a file over 262,144 bytes).
Result<std::string> serialize(const Snippet &snippet);
// The snippet a file holds, or snippet_invalid.
Result<Snippet> parse(std::string_view text);
// The bytes of a snippet file (read with the cap below) as its snippet: snippet_invalid unless they
// are UTF-8 and `parse` takes them.
Result<Snippet> parse_file(std::string_view bytes);
// A snippet file read with the 262,144-byte cap: "File does not exist", "File exceeds the size
// limit", the system's text, or snippet_invalid.
Result<Snippet> read_snippet(const fs::path &path);

// ---- The personal library

// The application data folder joined with "snippets".
Result<fs::path> root();
// Opens the library at `folder`; when the folder is missing and `allow_clone` is set, clones `url`
// into a temporary folder beside it first and renames that into place.
Result<git::Repository> open_repository(const fs::path &folder, std::string_view url, bool allow_clone);
// The built-ins: the top-level snippet files of origin's HEAD (or main), by name.
Result<std::map<std::string, Snippet>> defaults(git_repository &repository);
// The top-level snippet files of the working tree, by name: (file name, snippet).
Result<std::map<std::string, std::pair<std::string, Snippet>>> working(git_repository &repository);
// Built-ins and/or personal snippets (which replace built-ins of their name), in name order.
Result<std::vector<Snippet>> list(git_repository &repository, bool builtins, bool personal);
// Writes and commits one snippet ("Save snippet <name>"); nothing when it is committed already.
Status save(git_repository &repository, const Snippet &snippet);
// Saves each legacy snippet unless the library holds a version of that name the user changed.
Status migrate(git_repository &repository, const std::vector<Snippet> &legacy);

// The two commands' bodies, gates and lock included. `url` is where a first load clones from.
Result<std::vector<Snippet>> load_snippet_library(SnippetLibrary &library, const std::vector<Snippet> &legacy,
                                                  std::string_view url = REPOSITORY_URL);
// Emits "lanternix:snippets-changed" to every window after the save.
Result<std::vector<Snippet>> save_snippet(shell::App &app, SnippetLibrary &library, const Snippet &snippet,
                                          std::string_view url = REPOSITORY_URL);

// ---- Project snippets

struct ProjectSnippets {
    std::vector<Snippet> snippets;
    std::uint64_t skipped = 0;
};
// {"snippets", "skipped"}.
void to_json(nlohmann::ordered_json &json, const ProjectSnippets &list);

// The snippets under ".lanternix/snippets" of the root; files that cannot be used only count in
// `skipped`.
Result<ProjectSnippets> read_project(const fs::path &root);
// Creates ".lanternix/snippets/<file_name(name)>" (never replacing a file); answers that path.
Result<std::string> save_project(const fs::path &root, const Snippet &snippet);

// The commands: gates, the window's project check (released before the folder is touched), then
// the work above.
Result<ProjectSnippets> project_snippets(project::Workspace &workspace, std::string_view window,
                                         const std::string &root);
Result<std::string> save_project_snippet(project::Workspace &workspace, std::string_view window,
                                         const std::string &root, const Snippet &snippet);

} // namespace snippets
