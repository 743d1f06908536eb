// Framework builds: the request checks, one run of the user's node on the build script we carry,
// and the reading of what it wrote. The project's own code runs in that process with the user's
// rights (that is the feature); it gets nothing more: no shell, no text put into a command line,
// two file paths as its only inputs, and its output is read as untrusted JSON.
#include <array>
#include <atomic>
#include <thread>

#include "context/build_info.h"
#include "editor/framework_build_script.h"
#include "editor/frameworks.h"
#include "platform/process.h"
#include "platform/program_lookup.h"
#include "platform/temp_folder.h"
#include "project/plain_text.h"
#include "support/text.h"

namespace frameworks {

namespace fs = std::filesystem;

namespace {

// A request carries one to three of these; validate refuses an empty list as well as a longer one.
constexpr std::size_t FIXTURES_LIMIT = 3;
// Measured in bytes on the whole list written out as JSON, so brackets, commas and keys count too.
constexpr std::size_t FIXTURES_TEXT_LIMIT = 500'000;
constexpr std::size_t DRAFTS_LIMIT = 32;
// A sum over the contents of all drafts in a request, not a limit on each: 2 * 1024 * 1024 bytes.
constexpr std::size_t DRAFT_TEXT_LIMIT = 2'097'152;
constexpr std::uint64_t OUTPUT_LIMIT = 12'582'912;
// Counts the entries of the script's source list that are looked at, including those then passed
// over as repeated or unreadable.
constexpr std::size_t SOURCES_CONSIDERED = 128;
// Also a sum: the template's own text is counted first, and the other sources share what is left.
constexpr std::size_t SOURCE_TEXT_LIMIT = 2'097'152;

constexpr std::string_view NOT_DECLARED = "This project does not declare the selected email framework";
constexpr std::string_view INVALID_RESULT = "The framework returned an invalid build result";

std::string_view file_name_of(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The text after the last "." of the file name, lower-cased; none without one.
std::optional<std::string> extension_of(std::string_view path) {
    // The folders are cut off first, so a dot in a folder's name is never taken for an extension:
    // "v1.2/readme" has none. "mail." has none either, while ".astro" gives "astro".
    auto name = file_name_of(path);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return std::nullopt;
    return support::ascii_lower(name.substr(dot + 1));
}

// The extension is already lower-cased here, so "Welcome.TSX" fits React Email. A path without an
// extension fits no framework.
bool template_fits(Framework framework, std::string_view path) {
    auto ext = extension_of(path);
    if (!ext)
        return false;
    switch (framework) {
    case Framework::react_email:
        return *ext == "tsx" || *ext == "jsx";
    case Framework::maizzle:
        return *ext == "md" || *ext == "vue";
    case Framework::astro:
        return *ext == "astro";
    }
    return false;
}

// Compares with what name() gives for each framework, so the spelling accepted in a request and
// the one written to the script's input cannot drift apart. The match is exact, case included.
std::optional<Framework> framework_named(std::string_view text) {
    for (auto f : {Framework::react_email, Framework::maizzle, Framework::astro})
        if (name(f) == text)
            return f;
    return std::nullopt;
}

// The first "node" that is a regular file in PATH's absolute folders, then the two usual places.
std::optional<fs::path> find_node() {
    return platform::find_program({"node"}, {"/opt/homebrew/bin", "/usr/local/bin"});
}

// The script's whole input. Drafts go in as an object keyed by path, each with its content and the
// revision it was based on; with no drafts the object is empty, not left out.
std::string input_text(const Request &request) {
    support::Json drafts = support::Json::object();
    for (const auto &[path, draft] : request.drafts)
        drafts[path] = support::Json{{"content", draft.content}, {"revision", draft.revision}};
    support::Json input{{"framework", name(request.framework)}, {"path", request.path},
                        {"revision", request.revision},         {"fixtures", request.fixtures},
                        {"automatic", request.automatic},       {"drafts", std::move(drafts)}};
    return support::dump(input);
}

// How the wait for node ended. Only exited_ok lets run go on to read the output file, and that
// alone does not mean the build worked: the output can still carry an error.
struct Outcome {
    enum Kind { exited_ok, failed, timed_out, cancelled } kind;
    std::string error = {}; // the check's, when cancelled
};

// Starts node as the leader of a new process group, so that everything it starts (a bundler's
// service, a project script's child) can go with it.
Result<platform::process::Child> start_node(const fs::path &node, const fs::path &root, const fs::path &input,
                                            const fs::path &output) {
    // The script travels as the argument of --eval, and "--" ends node's own options, so the two
    // file paths reach the script as plain arguments. Running in the project's root makes the
    // script's imports resolve from the project's own packages.
    platform::process::Options options{.program = node,
                                       .args = {node.string(), "--input-type=module", "--eval",
                                                std::string(build_script()), "--", input.string(),
                                                output.string()},
                                       .directory = root};
    // Node takes further command-line options from NODE_OPTIONS, which could change how the script
    // is run, so that entry is dropped; the rest of the user's environment is passed on.
    for (auto &entry : platform::process::current_environment())
        if (!entry.starts_with("NODE_OPTIONS="))
            options.environment.push_back(std::move(entry));
    auto child = platform::process::Child::spawn(options);
    if (!child)
        return fail("Could not start Node.js");
    return std::move(*child);
}

// Once node has ended, what the project's code left running in its group is killed with it (the
// child's poll does so when it reaps node); at the deadline, or when the build is cancelled, the
// whole group is killed at once.
Outcome wait_for(platform::process::Child &node, const Timing &timing) {
    // The steady clock keeps a change of the system's time from shortening or stretching the wait.
    auto deadline = std::chrono::steady_clock::now() + timing.deadline;
    while (true) {
        // Asked before the poll, so a build that is no longer wanted ends as cancelled even if
        // node has just finished. An empty check means that the build cannot be cancelled.
        if (timing.check)
            if (auto current = timing.check(); !current) {
                node.kill_group();
                // The kill only sends the signal; the wait collects the ended child before its
                // handle is given up.
                node.wait();
                return {Outcome::cancelled, current.error()};
            }
        if (auto ended = node.poll())
            return {ended->success() ? Outcome::exited_ok : Outcome::failed};
        // Tested after the poll, so a node that ended by itself just as the deadline passed is
        // still judged by its exit status.
        if (std::chrono::steady_clock::now() >= deadline) {
            node.kill_group();
            node.wait();
            return {Outcome::timed_out};
        }
        node.await(timing.poll);
    }
}

// The script's reply after its types are checked. A missing "html" key leaves `html` without a
// value, while a null inside the list stands for one fixture without HTML; run treats the two
// differently.
struct RunnerOutput {
    std::optional<std::vector<std::optional<std::string>>> html;
    std::vector<std::string> sources;
    std::vector<std::string> applied;
    std::optional<std::string> error;
};

// Checks the shape only: a known key of the wrong type refuses the whole reply, a missing one is
// left empty, and unknown keys are ignored. Whether the content answers the request is for run to
// decide.
Result<RunnerOutput> parse_output(std::string_view text) {
    auto parsed = support::parse_json(text, {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object())
        return fail(std::string(INVALID_RESULT));
    RunnerOutput out;
    // Gives none for anything but an array of strings; one item of another type discards the whole
    // list.
    auto strings = [](const support::Json &value) -> std::optional<std::vector<std::string>> {
        if (!value.is_array())
            return std::nullopt;
        std::vector<std::string> list;
        for (const auto &item : value) {
            if (!item.is_string())
                return std::nullopt;
            list.push_back(item.get<std::string>());
        }
        return list;
    };
    if (auto html = parsed->find("html"); html != parsed->end()) {
        if (!html->is_array())
            return fail(std::string(INVALID_RESULT));
        out.html.emplace();
        for (const auto &item : *html) {
            if (item.is_string())
                out.html->push_back(item.get<std::string>());
            else if (item.is_null())
                out.html->push_back(std::nullopt);
            else
                return fail(std::string(INVALID_RESULT));
        }
    }
    for (auto [key, target] :
         {std::pair{"sources", &out.sources}, std::pair{"appliedDrafts", &out.applied}}) {
        if (auto found = parsed->find(key); found != parsed->end()) {
            auto list = strings(*found);
            if (!list)
                return fail(std::string(INVALID_RESULT));
            *target = std::move(*list);
        }
    }
    // A null here is refused like any other value that is not a string; a reply without an error
    // has to leave the key out.
    if (auto error = parsed->find("error"); error != parsed->end()) {
        if (!error->is_string())
            return fail(std::string(INVALID_RESULT));
        out.error = error->get<std::string>();
    }
    return out;
}

} // namespace

// Turns the page's JSON into a Request, stopping at the first thing wrong. Only types are checked
// here; the fixtures' kind and number, the sizes and the revisions are left to validate.
Result<Request> request_from_json(const support::Json &json) {
    if (!json.is_object())
        return fail("invalid type: expected struct Request");
    // Null only when the key is absent: a key holding JSON null still gives a pointer, which is
    // why the optional members below test is_null as well. The pointer looks into `json` and lasts
    // no longer than it.
    auto member = [&](const char *key) -> const support::Json * {
        auto found = json.find(key);
        return found == json.end() ? nullptr : &*found;
    };
    Request request;
    // All four are checked before any is read, so that the dereferences of member() below never
    // meet a null pointer.
    for (const char *key : {"framework", "path", "revision", "fixtures"})
        if (!member(key))
            return fail(std::string("missing field `") + key + "`");
    const auto &framework = *member("framework");
    if (!framework.is_string())
        return fail("invalid type: expected a string");
    auto chosen = framework_named(framework.get<std::string>());
    if (!chosen)
        return fail("unknown variant `" + framework.get<std::string>() +
                    "`, expected one of `react_email`, `maizzle`, `astro`");
    request.framework = *chosen;
    if (!member("path")->is_string() || !member("revision")->is_string())
        return fail("invalid type: expected a string");
    request.path = member("path")->get<std::string>();
    request.revision = member("revision")->get<std::string>();
    if (!member("fixtures")->is_array())
        return fail("invalid type: expected a sequence");
    for (const auto &fixture : *member("fixtures"))
        request.fixtures.push_back(fixture);
    // Absent and null mean the same for the two optional members: the request keeps its initial
    // value.
    if (const auto *automatic = member("automatic"); automatic && !automatic->is_null()) {
        if (!automatic->is_boolean())
            return fail("invalid type: expected a boolean");
        request.automatic = automatic->get<bool>();
    }
    if (const auto *drafts = member("drafts"); drafts && !drafts->is_null()) {
        if (!drafts->is_object())
            return fail("invalid type: expected a map");
        for (const auto &[path, draft] : drafts->items())
            request.drafts[path] = LX_TRY(project::document_from_json(draft));
    }
    return request;
}

// A fixture without HTML is written as null, not skipped, so that the entry at each position still
// belongs to the fixture at that position.
void to_json(support::Json &json, const Build &build) {
    support::Json html = support::Json::array();
    for (const auto &entry : build.html)
        html.push_back(entry ? support::Json(*entry) : support::Json());
    support::Json sources = support::Json::object();
    for (const auto &[path, text] : build.sources)
        sources[path] = text;
    json = support::Json{{"html", std::move(html)}, {"sources", std::move(sources)}};
}

std::string_view build_script() {
    return FRAMEWORK_BUILD_SCRIPT;
}

// Astro files go through the plain-text reader, which can succeed and yet give no document; that
// case becomes an error here. Every other extension, or none, goes to project::read.
Result<project::Document> read_source(const fs::path &root, std::string_view path) {
    if (extension_of(path) == "astro") {
        auto document = LX_TRY(project::read_plain_text_document(root, path));
        if (!document)
            return fail("Unsupported Astro source");
        return *document;
    }
    return project::read(root, path);
}

// Whether an unsaved text may stand in for the file at this path. Folders are checked first, then
// the file's name, then its extension: "emails/Button.tsx" passes for React Email and Maizzle,
// "emails/theme.css" for Maizzle alone, and nothing passes for Astro.
bool supports_draft(Framework framework, std::string_view path) {
    std::string_view rest = path;
    while (true) {
        auto slash = rest.find('/');
        // Compares whole path parts, whatever their case, so "a/Node_Modules/b.ts" is refused and
        // "my_node_modules/b.ts" is not. Without a slash left, substr takes the rest, so the last
        // part is compared too.
        if (support::ascii_lower(rest.substr(0, slash)) == "node_modules")
            return false;
        if (slash == std::string_view::npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    static constexpr std::array<std::string_view, 7> CONFIG_FILES = {
        "package.json",        "tsconfig.json",     "jsconfig.json",    "package-lock.json",
        "npm-shrinkwrap.json", "maizzle.config.js", "maizzle.config.ts"};
    // Only the file's name counts, so these are refused in any folder. The check has to come
    // before the extensions, since "json", "js" and "ts" would let them all through.
    std::string name = support::ascii_lower(file_name_of(path));
    for (auto config : CONFIG_FILES)
        if (name == config)
            return false;
    auto ext = extension_of(path);
    if (!ext)
        return false;
    for (auto script : {"json", "js", "ts", "jsx", "tsx", "mjs", "cjs"})
        if (*ext == script)
            return framework != Framework::astro;
    for (auto markup : {"md", "vue", "css"})
        if (*ext == markup)
            return framework == Framework::maizzle;
    return false;
}

// Everything a build depends on, checked against the disk as it is now. The tests on the request
// alone mostly come before those that read files, and the returned document is the template as
// saved, never its draft. run calls this before and after the build.
Result<project::Document> validate(const fs::path &root, const Request &request) {
    // A single draft makes a build live, even one that was not started automatically.
    bool live_build = request.automatic || !request.drafts.empty();
    if (live_build &&
        (request.framework == Framework::astro || !build_info::enabled("email.formats.livePreview")))
        return fail("Live preview is unavailable for this framework");
    if (!template_fits(request.framework, request.path))
        return fail(std::string(NOT_DECLARED));
    auto declared = detect_with(root);
    if (std::find(declared.begin(), declared.end(), request.framework) == declared.end())
        return fail(std::string(NOT_DECLARED));
    bool objects = std::all_of(request.fixtures.begin(), request.fixtures.end(),
                               [](const support::Json &f) { return f.is_object(); });
    // An empty list passes all_of, so emptiness needs its own test.
    if (request.fixtures.empty() || request.fixtures.size() > FIXTURES_LIMIT || !objects ||
        support::dump(support::Json(request.fixtures)).size() > FIXTURES_TEXT_LIMIT)
        return fail("Provide preview data as JSON objects under 500 KB");
    auto document = LX_TRY(read_source(root, request.path));
    if (document.revision != request.revision)
        return fail("The template changed on disk. Reload it and build again.");
    std::size_t draft_text = 0;
    for (const auto &[path, draft] : request.drafts)
        draft_text += draft.content.size();
    // Tested before the loop below, which may read one file from disk for each draft.
    if (request.drafts.size() > DRAFTS_LIMIT || draft_text > DRAFT_TEXT_LIMIT)
        return fail("Live preview supports up to 32 draft files and 2 MB of draft text");
    for (const auto &[path, draft] : request.drafts) {
        if (!supports_draft(request.framework, path))
            return fail("This file must be saved before rebuilding the preview");
        // The template was read just above and is not read again. A draft's revision is that of
        // the saved file it was based on, so a difference means that the file has changed since.
        auto on_disk = path == request.path ? document : LX_TRY(read_source(root, path));
        if (on_disk.revision != draft.revision)
            return fail("A draft changed on disk. Reload it and build again.");
    }
    return document;
}

// One build from start to end: check, write the input, run node, read the output, check again,
// then gather the source texts. Any step that fails ends it with a message for the user.
Result<Build> run(const fs::path &root, const Request &request, Timing timing) {
    auto document = LX_TRY(validate(root, request));
    auto node = find_node();
    if (!node)
        return fail("Install Node.js to build React Email, Maizzle and Astro templates");

    // Private to the user (mkdtemp makes it 0700): the input carries unsaved drafts.
    auto folder = platform::TempFolder::create("lanternix-build-");
    if (!folder)
        return fail("Could not prepare the email build");
    fs::path input = folder->path() / "input.json", output = folder->path() / "output.json";
    if (!project::atomic_write(input, input_text(request), false))
        return fail("Could not prepare preview data");

    auto child = LX_TRY(start_node(*node, root, input, output));
    auto outcome = wait_for(child, timing);
    switch (outcome.kind) {
    case Outcome::cancelled:
        return fail(outcome.error);
    case Outcome::timed_out:
        // The number is fixed text, while the wait itself goes by timing.deadline; a change to one
        // needs a change to the other.
        return fail("The email build exceeded 45 seconds");
    case Outcome::failed:
        return fail(
            "Node.js could not finish the build. Check the project's Node.js version and dependencies.");
    case Outcome::exited_ok:
        break;
    }

    auto text = LX_TRY(project::bounded_read(output, OUTPUT_LIMIT));
    auto result = LX_TRY(parse_output(text));
    // Comes before the test of the HTML, so that the script's own message is shown and not the
    // general one.
    if (result.error)
        return fail(*result.error);
    // One entry is needed for each fixture, and the first must have HTML; later ones may be null.
    // For three fixtures, text, null, text is accepted, but null, text, text is not.
    if (!result.html || result.html->size() != request.fixtures.size() || result.html->empty() ||
        !result.html->front())
        return fail("The framework returned no HTML");
    // The build takes time, and the template, a draft's file or the project's declared frameworks
    // may have changed meanwhile. A result that no longer matches the disk is refused; the
    // document read first is kept, as its revision is the same.
    LX_TRY(validate(root, request));

    // The script's word is not enough: a path counts only if the request really carried a draft
    // for it.
    auto applied = [&](const std::string &path) {
        return request.drafts.contains(path) &&
               std::find(result.applied.begin(), result.applied.end(), path) != result.applied.end();
    };
    // Without its draft the HTML would show the saved template while the user is looking at
    // unsaved text.
    if (request.drafts.contains(request.path) && !applied(request.path))
        return fail("The renderer could not load this draft");

    Build build{std::move(*result.html), {}};
    std::string template_text =
        applied(request.path) ? request.drafts.at(request.path).content : document.content;
    std::size_t total = template_text.size();
    build.sources[request.path] = std::move(template_text);
    std::size_t considered = std::min(result.sources.size(), SOURCES_CONSIDERED);
    for (std::size_t i = 0; i < considered; ++i) {
        const auto &path = result.sources[i];
        // The template is already in the map, and the script may name a file twice; neither is
        // counted again in `total`.
        if (build.sources.contains(path))
            continue;
        std::string text;
        if (applied(path)) {
            text = request.drafts.at(path).content;
        } else {
            // Every path the script names is read again through the project's path rules: one
            // outside the project, or through a link, is left out.
            auto source = read_source(root, path);
            if (!source)
                continue;
            text = std::move(source->content);
        }
        total += text.size();
        // Ends the list at the first text that does not fit, even if a later one would: after a
        // template of 1,500,000 bytes, a source of 700,000 makes 2,200,000 and stops it. The build
        // still succeeds with the sources gathered so far.
        if (total > SOURCE_TEXT_LIMIT)
            break;
        build.sources[path] = std::move(text);
    }
    return build;
}

namespace {
// Points into the living ScopedRunner and owns nothing; null means that builds really run node.
std::atomic<const testing::Runner *> replaced_runner{nullptr};
} // namespace

Result<Build> build_framework(project::Workspace &workspace, std::string_view window, const std::string &root,
                              const Request &request, std::function<Status()> still_wanted) {
    fs::path selected;
    {
        // The lock is held for this block only, so that a build lasting many seconds does not keep
        // others from the project. Only the chosen path is carried out of it.
        auto project = LX_TRY(workspace.lock(window));
        selected = LX_TRY(project::selected_for(*project, fs::path(root)));
    }
    // The build runs on the blocking pool with node's output to read; whatever escapes it (an
    // allocation that fails on a huge reply, a fault in a library) ends this build with the
    // command's own message, never with a library's text on the page.
    try {
        // A replaced runner takes the place of run as a whole, so neither validate nor the
        // cancellation check is reached.
        if (auto *runner = replaced_runner.load())
            return (*runner)(selected, request);
        Timing timing;
        timing.check = std::move(still_wanted);
        return run(selected, request, timing);
    } catch (...) {
        return fail("Could not finish the email build");
    }
}

namespace testing {

// Stores the address of the member, so this object has to outlive every build started while it is
// in place.
ScopedRunner::ScopedRunner(Runner runner) : runner_(std::move(runner)) {
    replaced_runner.store(&runner_);
}

ScopedRunner::~ScopedRunner() {
    // Puts back the real run, not whatever runner was set before, so these scopes are not meant to
    // be nested.
    replaced_runner.store(nullptr);
}

} // namespace testing

} // namespace frameworks
