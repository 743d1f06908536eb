#pragma once
// E-mail frameworks of a project (React Email, Maizzle, Astro): which ones its package.json
// declares, and builds of one template to HTML by the user's own Node.js running the build script
// we carry, with the project's own framework packages doing the rendering.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project/project.h"
#include "support/json.h"
#include "support/result.h"

namespace frameworks {

enum class Framework { react_email, maizzle, astro };

// "react_email", "maizzle" or "astro".
std::string_view name(Framework framework);

// The frameworks whose feature is on and whose packages the root's package.json lists in any of
// its dependency maps, each once, in the order above. A missing, unreadable or invalid
// package.json lists none. Never fails.
std::vector<Framework> detect_with(const std::filesystem::path &root);

// One build request of the interface.
struct Request {
    Framework framework = Framework::react_email;
    std::string path;
    std::string revision;
    std::vector<support::Json> fixtures;
    bool automatic = false;
    std::map<std::string, project::Document> drafts;
};
// {framework, path, revision, fixtures, automatic = false, drafts = {}}; the error describes what
// is wrong (an unknown framework included).
Result<Request> request_from_json(const support::Json &json);

// The reply: one HTML per fixture (later ones may be none) and the text the build used for every
// project file it read, by path.
struct Build {
    std::vector<std::optional<std::string>> html;
    std::map<std::string, std::string> sources;
};
void to_json(support::Json &json, const Build &build);

// The build script, as node is given it.
std::string_view build_script();

// A project file as a build reads it: ".astro" files as plain text, others as editable sources.
Result<project::Document> read_source(const std::filesystem::path &root, std::string_view path);
// Whether an unsaved buffer of that file may be built with.
bool supports_draft(Framework framework, std::string_view path);
// The request's checks (before and again after a build); answers the template as on disk.
Result<project::Document> validate(const std::filesystem::path &root, const Request &request);

// How long a build may run, and how often it is looked at.
struct Timing {
    std::chrono::milliseconds deadline{45'000};
    std::chrono::milliseconds poll{40};
    // Asked before every poll while node runs: an error cancels the build (node's whole group
    // killed) and is the build's answer. None: the build is never cancelled.
    std::function<Status()> check = {};
};
Result<Build> run(const std::filesystem::path &root, const Request &request, Timing timing = {});

// The command: the window's project check (released before the build), then `run`. A build that
// does not complete (anything thrown out of it) answers "Could not finish the email build".
// `still_wanted` is the build's cancel check (the window still open).
Result<Build> build_framework(project::Workspace &workspace, std::string_view window, const std::string &root,
                              const Request &request, std::function<Status()> still_wanted = {});

namespace testing {
using Runner = std::function<Result<Build>(const std::filesystem::path &, const Request &)>;
// Puts `runner` in place of `run` for the command while it lives.
class ScopedRunner {
public:
    explicit ScopedRunner(Runner runner);
    ~ScopedRunner();
    ScopedRunner(const ScopedRunner &) = delete;
    ScopedRunner &operator=(const ScopedRunner &) = delete;

private:
    Runner runner_;
};
} // namespace testing

} // namespace frameworks
