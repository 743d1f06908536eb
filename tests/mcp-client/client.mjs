// Drives `lanternix --mcp <project>` with the official MCP TypeScript SDK over stdio, as an outside
// AI client would: initialise, list the tools, call each one, check the texts.
// Usage: node client.mjs <path to the lanternix executable>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const executable = process.argv[2];
if (!executable) {
  console.error("usage: node client.mjs <lanternix executable>");
  process.exit(2);
}

// A fixture project that is a git repository: one committed source changed since, one new source,
// and files the listing must leave out.
const root = mkdtempSync(join(tmpdir(), "lx-mcp-client-"));
const gitEnv = {
  ...process.env,
  GIT_CONFIG_NOSYSTEM: "1",
  HOME: root,
  GIT_AUTHOR_NAME: "Test",
  GIT_AUTHOR_EMAIL: "test@example.invalid",
  GIT_COMMITTER_NAME: "Test",
  GIT_COMMITTER_EMAIL: "test@example.invalid",
};
const project = join(root, "project");
const write = (path, text) => {
  mkdirSync(join(project, path, ".."), { recursive: true });
  writeFileSync(join(project, path), text);
};
const git = (...args) => execFileSync("git", args, { cwd: project, env: gitEnv, stdio: "ignore" });

let passed = 0;
const check = (name, fn) => {
  fn();
  passed += 1;
  console.log(`ok ${passed} - ${name}`);
};

mkdirSync(project, { recursive: true });
git("init", "-q");
write("index.html", "<p>old</p>\n");
write("emails/Welcome.MJML", "<mjml></mjml>\n");
write("styles/site.css", "p { color: red; }\n");
write("notes.txt", "not a source\n");
write("logo.svg", "<svg/>\n");
write(".gitignore", "ignored.html\n");
write("ignored.html", "<p>ignored</p>\n");
write("node_modules/pkg/a.html", "<p>dependency</p>\n");
git("add", "-A");
git("commit", "-qm", "first");
write("index.html", "<p>new</p>\n");
write("emails/fresh.html", "<p>fresh</p>\n");

const transport = new StdioClientTransport({ command: executable, args: ["--mcp", project], stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => (stderr += chunk));
const client = new Client({ name: "lanternix-mcp-test", version: "1.0.0" });

try {
  await client.connect(transport);
  check("initialize names the server", () => {
    assert.deepEqual(client.getServerVersion(), { name: "lanternix-desktop", version: "1.0.22" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  });

  await client.ping();
  check("ping", () => {});

  const { tools } = await client.listTools();
  check("tools/list", () => {
    assert.deepEqual(
      tools.map((t) => t.name),
      ["list_project_files", "read_email_source", "get_git_diff"],
    );
    for (const t of tools) assert.equal(t.annotations?.readOnlyHint, true, t.name);
    assert.deepEqual(tools[1].inputSchema.required, ["path"]);
  });

  const text = (result) => {
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    return result.content[0].text;
  };

  const listed = await client.callTool({ name: "list_project_files", arguments: {} });
  check("list_project_files", () => {
    assert.equal(listed.isError, undefined);
    assert.deepEqual(JSON.parse(text(listed)), [
      "emails/Welcome.MJML",
      "emails/fresh.html",
      "index.html",
      "styles/site.css",
    ]);
  });

  const read = await client.callTool({ name: "read_email_source", arguments: { path: "index.html" } });
  check("read_email_source", () => assert.equal(text(read), "<p>new</p>\n"));

  const diff = await client.callTool({ name: "get_git_diff", arguments: { path: "index.html" } });
  check("get_git_diff of a changed source", () => {
    const lines = text(diff).split("\n");
    assert.equal(lines[0], "diff --git a/index.html b/index.html");
    assert.ok(lines.includes("-<p>old</p>"), text(diff));
    assert.ok(lines.includes("+<p>new</p>"), text(diff));
  });

  const added = await client.callTool({ name: "get_git_diff", arguments: { path: "emails/fresh.html" } });
  check("get_git_diff of an untracked source", () => {
    assert.ok(text(added).includes("new file mode 100644"), text(added));
    assert.ok(text(added).endsWith("\n+<p>fresh</p>\n"), text(added));
  });

  const unchanged = await client.callTool({ name: "get_git_diff", arguments: { path: "styles/site.css" } });
  check("get_git_diff of an unchanged source", () => {
    assert.equal(unchanged.isError, undefined);
    assert.equal(text(unchanged), "");
  });

  const refused = await client.callTool({ name: "read_email_source", arguments: { path: "notes.txt" } });
  check("a refused path is a tool failure", () => {
    assert.equal(refused.isError, true);
    assert.equal(text(refused), "Path must be an editable email source");
  });

  const escaped = await client.callTool({ name: "get_git_diff", arguments: { path: "../project/index.html" } });
  check("a path leaving the project is refused", () => {
    assert.equal(escaped.isError, true);
    assert.equal(text(escaped), "Path must be an editable email source");
  });
} catch (error) {
  console.error(error);
  console.error("server stderr:", stderr);
  process.exitCode = 1;
} finally {
  await client.close();
  rmSync(root, { recursive: true, force: true });
}
if (process.exitCode) {
  console.log(`${passed} passed, 1 failed`);
} else {
  assert.equal(stderr, "", "the server wrote to standard error");
  console.log(`${passed} passed, 0 failed`);
}
