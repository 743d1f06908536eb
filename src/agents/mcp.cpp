#include "agents/mcp.h"
#include "agents/source_paths.h"
#include "support/fd_io.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "agents/mcp_impl.h"
#include "context/build_info.h"
#include "context/configuration.h"
#include "project/project.h"
#include "project/tree.h"
#include "support/json.h"

namespace mcp {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view PROTOCOL_VERSION = "2025-11-25";
constexpr std::string_view SERVER_NAME = "lanternix-desktop";

struct ToolInfo {
    std::string_view name;
    std::string_view feature;
    std::string_view description;
    bool takes_path;
};

constexpr ToolInfo TOOLS[] = {
    {"list_project_files", "integrations.mcp.listFiles",
     "List editable email source paths in the selected project.", false},
    {"read_email_source", "integrations.mcp.readSource",
     "Read an HTML, MJML, or CSS file within the selected project.", true},
    {"get_git_diff", "integrations.mcp.gitDiff",
     "Read the unified diff from HEAD to the working copy for one email source file.", true},
};

const ToolInfo *find_tool(std::string_view name) {
    for (const auto &t : TOOLS)
        if (t.name == name)
            return &t;
    return nullptr;
}

json tool_entry(const ToolInfo &t) {
    json schema =
        t.takes_path
            ? tools()
            : json{{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}};
    return json{{"name", t.name},
                {"description", t.description},
                {"inputSchema", std::move(schema)},
                {"annotations", {{"readOnlyHint", true}}}};
}

json tool_result(const Result<std::string> &outcome) {
    json content = json::array({json{{"type", "text"}, {"text", outcome ? *outcome : outcome.error()}}});
    json result{{"content", std::move(content)}};
    if (!outcome)
        result["isError"] = true;
    return result;
}

// "tools/call": every outcome, failures included, is a tool result.
Result<std::string> call(const fs::path &root, const json &request) {
    auto params = request.find("params");
    const json *name = nullptr;
    if (params != request.end() && params->is_object())
        if (auto n = params->find("name"); n != params->end() && n->is_string())
            name = &*n;
    if (!name)
        return fail("Missing tool name");
    const ToolInfo *info = find_tool(name->get_ref<const std::string &>());
    if (!info || !build_info::enabled(info->feature))
        return fail("Unknown tool or disabled in this build");
    std::string path;
    if (info->takes_path) {
        const json *value = nullptr;
        if (auto args = params->find("arguments"); args != params->end() && args->is_object())
            if (auto p = args->find("path"); p != args->end() && p->is_string())
                value = &*p;
        if (!value || !allowed(value->get_ref<const std::string &>()))
            return fail("Path must be an editable email source");
        path = value->get<std::string>();
        // The resolved path is only a gate: the tools take the relative text.
        (void)LX_TRY(project::resolve(root, path));
    }
    std::string text = LX_TRY(tool(root, info->name, path));
    if (text.size() > OUTPUT_LIMIT)
        return fail("Output exceeds the size limit");
    return text;
}

std::string dump(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Answers one line and writes the reply, if any, as one line.
Status answer(const fs::path &root, std::string_view line, int output) {
    auto text = reply_line(root, line);
    if (!text)
        return {};
    text->push_back('\n');
    return support::write_all(output, *text);
}

} // namespace

bool allowed(std::string_view path) {
    auto ext = agent::source_extension(path);
    return ext && (*ext == "html" || *ext == "htm" || *ext == "mjml" || *ext == "css");
}

json tools() {
    return json{
        {"type", "object"},
        {"required", json::array({"path"})},
        {"additionalProperties", false},
        {"properties", {{"path", {{"type", "string"}, {"description", "Project-relative source path"}}}}}};
}

Result<std::string> tool(const fs::path &root, std::string_view name, std::string_view path) {
    if (name == "list_project_files") {
        json paths = json::array();
        for (auto &entry : project::scan_project(root, false, false, false, false))
            if (entry.kind == project::EntryKind::source && allowed(entry.path))
                paths.push_back(std::move(entry.path));
        try {
            return paths.dump();
        } catch (const json::exception &) {
            return fail("Could not list email sources");
        }
    }
    if (name == "read_email_source") {
        auto document = LX_TRY(project::read(root, path));
        return std::move(document.content);
    }
    if (name == "get_git_diff")
        return git_diff(root, path);
    return fail("Unknown tool or disabled in this build");
}

std::optional<json> reply(const fs::path &root, const json &request) {
    if (!request.is_object())
        return std::nullopt;
    auto id = request.find("id");
    if (id == request.end())
        return std::nullopt;
    std::string_view method;
    if (auto m = request.find("method"); m != request.end() && m->is_string())
        method = m->get_ref<const std::string &>();

    json out{{"id", *id}, {"jsonrpc", "2.0"}};
    if (method == "initialize") {
        out["result"] = json{{"capabilities", {{"tools", json::object()}}},
                             {"protocolVersion", PROTOCOL_VERSION},
                             {"serverInfo", {{"name", SERVER_NAME}, {"version", context::VERSION}}}};
    } else if (method == "ping") {
        out["result"] = json::object();
    } else if (method == "tools/list") {
        json list = json::array();
        for (const auto &t : TOOLS)
            if (build_info::enabled(t.feature))
                list.push_back(tool_entry(t));
        out["result"] = json{{"tools", std::move(list)}};
    } else if (method == "tools/call") {
        out["result"] = tool_result(call(root, request));
    } else {
        out["error"] = json{{"code", -32601}, {"message", "Unknown method"}};
    }
    return out;
}

std::optional<std::string> reply_line(const fs::path &root, std::string_view line) {
    auto error = [](int code, std::string_view message) {
        return dump(
            json{{"error", {{"code", code}, {"message", message}}}, {"id", nullptr}, {"jsonrpc", "2.0"}});
    };
    // Too deep to copy or print safely counts as bad JSON, before the parser builds anything.
    if (!support::check_depth(line))
        return error(-32700, "Invalid JSON");
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded())
        return error(-32700, "Invalid JSON");
    // Batches are not part of the protocol; without an answer the client would wait forever.
    if (request.is_array())
        return error(-32600, "Invalid Request");
    auto out = reply(root, request);
    if (!out)
        return std::nullopt;
    return dump(*out);
}

Status serve(const std::vector<std::string> &args, int input, int output) {
    if (args.empty())
        return fail("Supply a project folder");
    std::error_code ec;
    fs::path root = fs::canonical(args.front(), ec);
    if (ec || args.front().empty())
        return fail("Project folder is unavailable");
    if (!fs::is_directory(root, ec))
        return fail("Choose a project folder");

    // Bytes read but not yet answered; a line is cut at its line feed. Reading ahead into the next
    // line is harmless, but no line may grow past the limit: at LINE_LIMIT + 1 bytes without a line
    // feed the line is over the limit whatever follows.
    std::string pending;
    std::size_t scanned = 0;
    char chunk[64 * 1024];
    for (;;) {
        auto feed = pending.find('\n', scanned);
        if (feed != std::string::npos) {
            if (feed + 1 > LINE_LIMIT)
                return fail("MCP request exceeds the size limit");
            LX_TRY_VOID(answer(root, std::string_view(pending).substr(0, feed + 1), output));
            pending.erase(0, feed + 1);
            scanned = 0;
            continue;
        }
        scanned = pending.size();
        if (pending.size() > LINE_LIMIT)
            return fail("MCP request exceeds the size limit");
        ssize_t n = ::read(input, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A client may hand over a non-blocking pipe: wait for input instead of failing.
                pollfd ready{input, POLLIN, 0};
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
                    continue;
            }
            return fail(support::os_error(errno));
        }
        if (n == 0) {
            // A last line without a line feed is still answered.
            if (!pending.empty())
                LX_TRY_VOID(answer(root, pending, output));
            return {};
        }
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

Status launch(const std::vector<std::string> &args) {
    // A client that goes away makes writes fail with an error instead of killing the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Replies go to a private copy of standard output, and standard output itself is pointed at
    // standard error, so that nothing a library prints can corrupt the reply stream.
    int output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (output >= 0)
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
    else
        output = STDOUT_FILENO;
    return serve(args, STDIN_FILENO, output);
}

} // namespace mcp
