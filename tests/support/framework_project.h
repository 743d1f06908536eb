#pragma once
// Fixture projects for framework builds: a package.json and small fake framework packages in
// node_modules, written for the tests (nothing is ever installed), for the real node to run.
#include <string>
#include <string_view>
#include <vector>

#include "editor/frameworks.h"
#include "support/json.h"
#include "support/temp_project.h"

// The fake bundler reads its behaviour from ".fake-esbuild.json" in the project: extra metafile
// inputs, a file to touch during the build, whether to skip the plugins, to leave a child running
// behind a successful build, or to hang with a child.
inline constexpr std::string_view FAKE_ESBUILD = R"js(
const fs = require('fs'), path = require('path'), { spawn } = require('child_process');
exports.build = async (options) => {
  const root = options.absWorkingDir, entry = options.entryPoints[0];
  let behaviour = {};
  try { behaviour = JSON.parse(fs.readFileSync(path.join(root, '.fake-esbuild.json'), 'utf8')); } catch {}
  if (behaviour.hang) {
    const child = spawn('sleep', ['1000'], { stdio: 'ignore' });
    fs.writeFileSync(path.join(root, 'sleep.pid'), String(child.pid));
    return new Promise(() => {});
  }
  if (behaviour.leave) {
    const child = spawn('sleep', ['8881'], { stdio: 'ignore' });
    child.unref();
    fs.writeFileSync(path.join(root, 'left.pid'), String(child.pid));
  }
  if (behaviour.touch) fs.appendFileSync(path.join(root, behaviour.touch), '\n');
  const loaders = [];
  if (!behaviour.skipPlugins)
    for (const plugin of options.plugins || []) plugin.setup({ onLoad: (filter, fn) => loaders.push([filter, fn]) });
  let text;
  for (const [filter, fn] of loaders) {
    if (!filter.filter.test(entry)) continue;
    const loaded = await fn({ path: entry, namespace: 'file' });
    if (loaded) { text = loaded.contents; break; }
  }
  if (text === undefined) text = fs.readFileSync(entry, 'utf8');
  const inputs = { [path.relative(root, entry)]: {} };
  for (const extra of behaviour.sources || []) inputs[extra] = {};
  return { outputFiles: [{ text }], metafile: { inputs } };
};
)js";

// The element is just its type and props; further arguments, such as children, are dropped.
// `FAKE_RENDER` then calls the type as a function, so `WELCOME` with greeting "Hello" and name
// "Ada" gives `<p>Hello Ada</p>`.
inline constexpr std::string_view FAKE_REACT =
    "exports.createElement = (type, props) => ({ type, props });\n";
inline constexpr std::string_view FAKE_RENDER =
    "exports.render = async (element) => element.type(element.props);\n";

// A component in the form the fake bundler hands on unchanged (CommonJS).
inline constexpr std::string_view WELCOME = R"js(
exports.default = function Welcome(props) {
  if (props.fail) throw new Error(props.fail);
  return `<p>${props.greeting} ${props.name}</p>`;
};
exports.default.PreviewProps = { greeting: 'Hello', name: 'Preview' };
)js";

// The first plugin whose `load` returns something other than null or undefined supplies the text,
// even an empty one; otherwise the file is read from disk. Each `transform` is called for its side
// effects only, as its result is dropped. A template "Hi" with brand "Acme" and name "Ada" gives
// `<html>Hi Acme Ada</html>`.
inline constexpr std::string_view FAKE_MAIZZLE = R"js(
const fs = require('fs'), path = require('path');
exports.resolveConfig = async (file, root) => ({ root, props: { brand: 'Acme' }, vite: { plugins: [] } });
exports.render = async (template, options) => {
  const file = path.join(options.root, template);
  let text;
  for (const plugin of options.vite.plugins) if (plugin.load) { const loaded = await plugin.load(file); if (loaded != null) { text = loaded; break; } }
  if (text === undefined) text = fs.readFileSync(file, 'utf8');
  for (const plugin of options.vite.plugins) if (plugin.transform) plugin.transform(text, file + '?maizzle');
  return { html: `<html>${text.trim()} ${options.props.brand} ${options.props.name}</html>` };
};
)js";

// The plugin list is nested and holds a null on purpose: `FAKE_VITE` walks a flat list and would
// fail on the null. Once flattened, the `astro:server` hook must be gone too, or `createServer`
// calls it and it throws "server hook kept".
inline constexpr std::string_view FAKE_ASTRO_CONFIG = R"js(
export const getViteConfig = (vite, astro) => async (env) => ({
  root: astro.root, plugins: [[{ name: 'astro:server', configureServer() { throw new Error('server hook kept'); } }], null],
});
)js";
inline constexpr std::string_view FAKE_ASTRO_CONTAINER = R"js(
export const experimental_AstroContainer = {
  create: async () => ({ renderToString: async (component, options) => component(options.props) }),
};
)js";
// The module graph is empty until `ssrLoadModule` has run; the entry then lists the stylesheet as
// its import, for callers that collect styles by walking the graph. The entry is imported from a
// `data:` URL, so it must be plain ES module code without relative imports. Only the exact URL
// `/styles/main.css?direct` can be transformed.
inline constexpr std::string_view FAKE_VITE = R"js(
import fs from 'node:fs';
import path from 'node:path';
export async function createServer(config) {
  for (const plugin of config.plugins) if (plugin.configureServer) plugin.configureServer();
  const root = config.root;
  const style = { id: path.join(root, 'styles/main.css'), file: path.join(root, 'styles/main.css'), url: '/styles/main.css', importedModules: new Set() };
  const modules = new Map();
  return {
    config: {},
    moduleGraph: { getModuleById: (id) => modules.get(id) },
    async ssrLoadModule(entry) {
      modules.set(entry, { id: entry, file: entry, url: '/' + path.relative(root, entry), importedModules: new Set([style]) });
      return import('data:text/javascript,' + encodeURIComponent(fs.readFileSync(entry, 'utf8')));
    },
    async transformRequest(url) {
      if (url !== '/styles/main.css?direct') throw new Error('unexpected ' + url);
      return { code: fs.readFileSync(style.file, 'utf8') };
    },
    async close() {},
  };
}
)js";

class FrameworkProject : public TempProject {
public:
    // A package.json declaring `dependencies`, and each fake package as name -> files.
    void package(const std::string &dependency) {
        write("package.json",
              support::Json{{"name", "fixture"}, {"dependencies", {{dependency, "1.0.0"}}}}.dump());
    }
    // `main` is both the entry named in the manifest and the file written. Pass `module` for code
    // that uses `export`, as the Astro and Vite constants do: without it node takes a `.js` file
    // as CommonJS, which the constants using `exports` need.
    void fake(const std::string &name, const std::string &main, std::string_view code, bool module = false) {
        support::Json manifest{{"name", name}, {"main", main}};
        if (module)
            manifest["type"] = "module";
        write("node_modules/" + name + "/package.json", manifest.dump());
        write("node_modules/" + name + "/" + main, code);
    }
    // Only the render package is declared in package.json; `esbuild` and `react` are merely
    // present in node_modules.
    void react_email() {
        package("@react-email/render");
        fake("esbuild", "index.js", FAKE_ESBUILD);
        fake("react", "index.js", FAKE_REACT);
        fake("@react-email/render", "index.js", FAKE_RENDER);
        write("emails/welcome.tsx", WELCOME);
    }
    std::string revision(const std::string &path) const { return project::digest(read(path)); }
    // The digest is taken now, so a file edited after this call no longer matches the request's
    // revision.
    frameworks::Request request(frameworks::Framework framework, const std::string &path,
                                std::vector<support::Json> fixtures) const {
        return frameworks::Request{framework, path, revision(path), std::move(fixtures), false, {}};
    }
};
