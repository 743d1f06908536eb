/*
 * Writes one script that branches on its first argument, exec or anything else, and records each
 * mode in its own folder beside the program. Scenarios and replies are separate files that the
 * script looks up while it runs, so a test can change them without rewriting it. The accessors
 * read those folders back: the runs file gains a line per run, while the other records are
 * overwritten by the latest one.
 */
#include "fake_codex.h"

#include <algorithm>
#include <fstream>

#include "fake_agent.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {
void write(const fs::path &file, std::string_view text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}
} // namespace

// The inner quotes, as in approval_policy="never", are part of the argument text, so a comparison
// with the recorded arguments needs them.
const std::vector<std::string> CODEX_EXEC_BASE = {"exec",
                                                  "--skip-git-repo-check",
                                                  "--ignore-user-config",
                                                  "--ignore-rules",
                                                  "--ephemeral",
                                                  "--sandbox",
                                                  "read-only",
                                                  "-c",
                                                  "approval_policy=\"never\"",
                                                  "-c",
                                                  "features.shell_tool=false",
                                                  "-c",
                                                  "features.view_image=false",
                                                  "-c",
                                                  "web_search=\"disabled\"",
                                                  "-c",
                                                  "mcp_servers={}"};

FakeCodex::FakeCodex(const fs::path &bin) {
    // The argument loop remembers the previous word, so "--output-last-message /tmp/x" sets answer
    // to /tmp/x. The scenario is sourced rather than executed, which is how it sees that variable.
    // Copy errors are discarded because the working folder need not hold each of the named files.
    program_ = write_fake_agent(bin, "codex", R"(if [ "$1" = exec ]; then
  rec="$0.exec"
else
  rec="$0.server"
fi
/bin/mkdir -p "$rec"
echo run >> "$rec/runs"
printf '%s\000' "$@" > "$rec/argv"
/bin/cat /proc/$$/environ > "$rec/environ"
if [ "$1" = exec ]; then
  /bin/cat > "$rec/stdin"
  pwd > "$rec/cwd"
  /usr/bin/stat -c %a . > "$rec/mode"
  /bin/cp prompt.txt input.txt schema.json capture.* "$rec/" 2>/dev/null
  answer=""; prev=""
  for a in "$@"; do [ "$prev" = "--output-last-message" ] && answer="$a"; prev="$a"; done
  . "$0.exec-scenario"
else
  . "$0.server-scenario"
fi
)");
    exec_scenario("printf '%s' '{\"message\":\"hello from codex\"}' > \"$answer\"");
    // sed takes the id only from the start of a line: {"id":7,"method" gives 7. A line without a
    // leading integer id, such as a notification, is skipped unanswered.
    server_scenario(R"(while IFS= read -r line; do
  id=$(printf '%s' "$line" | /bin/sed -n 's/^{"id":\([0-9]*\),.*/\1/p')
  [ -z "$id" ] && continue
  if [ -f "$0.reply$id" ]; then /bin/cat "$0.reply$id"; else printf '{"id":%s,"result":{}}\n' "$id"; fi
done)");
}

void FakeCodex::exec_scenario(std::string_view code) const {
    write(program_.string() + ".exec-scenario", std::string(code) + "\n");
}
void FakeCodex::server_scenario(std::string_view code) const {
    write(program_.string() + ".server-scenario", std::string(code) + "\n");
}
void FakeCodex::reply(int id, std::string_view lines) const {
    write(program_.string() + ".reply" + std::to_string(id), lines);
}
void FakeCodex::page(int id, std::string_view data, std::string_view cursor) const {
    // A cursor p2 becomes "p2" in quotes, an empty one null. Nothing is escaped, so the cursor
    // must hold no quotes or backslashes.
    std::string next = cursor.empty() ? "null" : "\"" + std::string(cursor) + "\"";
    reply(id, "{\"id\":" + std::to_string(id) + ",\"result\":{\"data\":" + std::string(data) +
                  ",\"nextCursor\":" + next + "}}\n");
}

std::string FakeCodex::recorded(std::string_view mode, std::string_view file) const {
    std::ifstream in(program_.string() + "." + std::string(mode) + "/" + std::string(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
int FakeCodex::runs(std::string_view mode) const {
    auto text = recorded(mode, "runs");
    // A mode that never ran has no file, which reads as empty text and counts as 0.
    return int(std::count(text.begin(), text.end(), '\n'));
}
std::vector<std::string> FakeCodex::argv(std::string_view mode) const {
    return split_nul(recorded(mode, "argv"));
}
std::vector<std::string> FakeCodex::environment(std::string_view mode) const {
    return split_nul(recorded(mode, "environ"));
}

} // namespace testing_support
