// The Codex turn: one exec run with the answer schema as a file and the answer in another.
#include "agents/chat_cli.h"
#include "agents/codex_models.h"
#include "chat/provider_replies.h"
#include "chat/response_schema.h"
#include "platform/temp_folder.h"
#include "project/project.h"
#include "support/utf8.h"

namespace chat {
namespace {

namespace fs = std::filesystem;

// Bounds standard output, which carries the run's --json stream and not the answer. The poll loop
// kills the child with "chat_invalid_response" once the file grows past this.
constexpr std::uint64_t CODEX_OUTPUT_LIMIT = 4'000'000;
constexpr std::uint64_t ANSWER_LIMIT = 1'000'000;
constexpr auto CODEX_TIMEOUT = std::chrono::seconds(150);

// Everything but PNG and JPEG is named webp, so a further image type needs a branch of its own
// here.
std::string_view extension(std::string_view media_type) {
    if (media_type == "image/png")
        return "png";
    if (media_type == "image/jpeg")
        return "jpg";
    return "webp";
}

} // namespace

Result<std::string> codex_request(const fs::path &program, std::string_view prompt,
                                  const std::vector<chat_context::AssistantImage> &images,
                                  const std::optional<std::string> &model, const cli::TurnCheck &check) {
    auto folder = platform::TempFolder::create("lanternix-agent-");
    if (!folder)
        return fail("chat_cli_failed");
    const fs::path &work = folder->path();
    const fs::path prompt_file = work / "prompt.txt", schema_file = work / "schema.json",
                   answer_file = work / "answer.json";
    // Both files must be complete before the child starts, since it is handed only their paths. A
    // failed write ends the turn with nothing spawned.
    if (!project::atomic_write(prompt_file, prompt, false) ||
        !project::atomic_write(schema_file, support::dump(chat::response_schema()), false))
        return fail("chat_cli_failed");
    auto child = LX_TRY(codex_models::chat_command(program, work, model));
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto decoded = LX_TRY(images[i].decoded());
        // The index keeps two images of one type apart: a PNG followed by two JPEGs gives
        // screenshot-0.png, screenshot-1.jpg and screenshot-2.jpg.
        fs::path file =
            work / ("screenshot-" + std::to_string(i) + "." + std::string(extension(decoded.media_type)));
        if (!project::atomic_write(file, decoded.bytes, false))
            return fail("chat_cli_failed");
        child.args.emplace_back("--image");
        child.args.push_back(file.string());
    }
    // The closing "-" makes Codex read the prompt from standard input, so the text of the
    // conversation does not appear among the process arguments.
    for (std::string arg : {std::string("--json"), std::string("--output-schema"), schema_file.string(),
                            std::string("--output-last-message"), answer_file.string(), std::string("-")})
        child.args.push_back(std::move(arg));
    child.in = platform::process::Stdio::file(prompt_file);

    // The child (and all it started) is gone when collect returns; the folder goes after it.
    auto collected =
        LX_TRY(cli::collect_checked(std::move(child), work, CODEX_TIMEOUT, CODEX_OUTPUT_LIMIT, check));
    // Tested before the exit status, because a run that fails for this reason would otherwise be
    // reported as a plain "chat_cli_failed".
    if (chat::codex_context_limit(collected.output))
        return fail("chat_context_limit");
    if (!collected.success)
        return fail("chat_cli_failed");
    // The answer comes from its own file, not from the collected output. An unreadable, oversized
    // or non-UTF-8 file fails the turn even after a successful exit; whether the text fits the
    // schema is not tested here.
    auto answer = project::bounded_read(answer_file, ANSWER_LIMIT);
    if (!answer || !support::is_utf8(*answer))
        return fail("chat_invalid_response");
    return std::move(*answer);
}

} // namespace chat
