#pragma once
// A fake Codex CLI for tests: one script that plays both of its modes and counts its runs per mode.
//   exec: records its arguments, environment, standard input, working folder (and its mode) and a
//     copy of the folder's prompt.txt and schema.json into `<bin>/codex.exec/`, then runs the exec
//     scenario, where $answer is the path after --output-last-message.
//   app-server: records its arguments and environment into `<bin>/codex.server/`, then runs the
//     server scenario; the default one answers every request line by its integer id with the
//     content of `<bin>/codex.reply<id>` when that file exists, else {"id":<id>,"result":{}}.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The fixed arguments of every exec run, after the program.
extern const std::vector<std::string> CODEX_EXEC_BASE;

class FakeCodex {
public:
    explicit FakeCodex(const std::filesystem::path &bin);

    const std::filesystem::path &program() const { return program_; }
    void exec_scenario(std::string_view code) const;
    void server_scenario(std::string_view code) const;
    // What the app-server prints when it reads the request with this id (lines, each ending in a
    // line feed).
    void reply(int id, std::string_view lines) const;
    // A `model/list` reply for the id: `data` (a JSON array text) and the next cursor (none: null).
    void page(int id, std::string_view data, std::string_view cursor = {}) const;

    int runs(std::string_view mode) const; // "exec" or "server"
    std::vector<std::string> argv(std::string_view mode) const;
    std::vector<std::string> environment(std::string_view mode) const;
    std::string recorded(std::string_view mode, std::string_view file) const;
    std::filesystem::path pid_file() const { return program_.string() + ".pid"; }

private:
    std::filesystem::path program_;
};

} // namespace testing_support
