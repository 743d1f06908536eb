#pragma once
// Commits on the assistant's behalf: whether one is allowed (the user asked in words, or switched on
// automatic commits and did not forbid one), the saved preference, where the repository stood when
// the assistant looked, and the commit of one reviewed file through the journaled import commit.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "project/project.h"
#include "support/result.h"

struct git_repository;

namespace shell {
class App;
}

namespace chat_git {

namespace fs = std::filesystem;

// The preference file in the application data folder.
inline constexpr std::string_view PREFERENCE_FILE = "ai-workflow.json";
inline constexpr std::string_view PREFERENCE_EVENT = "lanternix:ai-workflow-changed";
inline constexpr size_t REQUEST_LIMIT = 20'000;
inline constexpr size_t CONTENT_LIMIT = 240'000;
inline constexpr size_t MESSAGE_LIMIT = 300;

struct Preference {
    bool automatic = false; // the assistant may commit without being asked in words
    bool operator==(const Preference &) const = default;
};
void to_json(nlohmann::ordered_json &json, const Preference &preference);

// HEAD's commit (none on a branch without commits) and the full name of the reference HEAD points
// at ("HEAD" when detached), as the chat turn saw them and as the interface sends them back.
struct GitContext {
    std::optional<std::string> head;
    std::string branch;
    bool operator==(const GitContext &) const = default;
};
void to_json(nlohmann::ordered_json &json, const GitContext &context);
// {branch (required), head (string or null; missing = null)} or the array [head, branch]; the error
// is a short description ("missing field `branch`").
Result<GitContext> context_from_json(const nlohmann::ordered_json &json);

struct Committed {
    std::string id;
    project::Document document; // the committed file as read back from disk
};
void to_json(nlohmann::ordered_json &json, const Committed &committed);

// The saved preference: false without reading while "integrations.chat.workflow.gitCommits.automatic"
// is off; `chat_git_settings` for an unreadable or malformed file. Takes no lock (the file is only
// ever replaced atomically).
Result<Preference> load();
// False while "integrations.chat.workflow.gitCommits.enabled" is off, else load()'s `automatic`.
Result<bool> automatic();

// The phrase tests on the user's message (English and Spanish).
bool blocks_request(std::string_view text);
bool explicit_request(std::string_view text);

// The gates and phrase tests of an assistant commit: `chat_git_disabled`, `chat_git_not_requested`.
Status authorize(bool automatic, std::string_view request, bool automatic_allowed);

// Where the root's repository stands; none when it has no ".git".
Result<std::optional<GitContext>> context(const fs::path &root);

// Commits one reviewed file: none when HEAD already holds exactly `content` at `path`.
Result<std::optional<Committed>> commit(git_repository &repository, const fs::path &root,
                                        std::string_view path, const std::string &content,
                                        std::string_view revision, std::string_view message,
                                        const GitContext &expected);

// The three commands.
Result<std::optional<Committed>> chat_commit_changes(std::string_view window, project::Workspace &workspace,
                                                     const std::string &root, std::string_view path,
                                                     const std::string &content, std::string_view revision,
                                                     std::string_view message, const GitContext &expected,
                                                     std::string_view request, bool automatic);
Result<Preference> chat_git_settings();
Result<Preference> save_chat_git_settings(shell::App &app, bool automatic);

} // namespace chat_git
