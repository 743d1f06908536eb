// Builds one e-mail template with the project's own framework packages. Run by the editor as
// `node --input-type=module --eval <this> -- <input.json> <output.json>` in the project folder;
// writes {html, sources[, appliedDrafts]} or {error} to the output file, once.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';
import vm from 'node:vm';

const ERROR_LIMIT = 1800;
const HTML_LIMIT = 2 * 1024 * 1024;
const SCRIPT_FILE = /\.(js|cjs|mjs|jsx|ts|tsx|json)$/i;
const STYLE_FILE = /\.(css|scss|sass|less)(\?.*)?$/i;
const [inputPath, outputPath] = [process.argv[1], process.argv[2]];

// A message cut to its first 1800 UTF-16 units, never inside a surrogate pair: a lone half would
// be written as an escape no strict JSON reader accepts.
function cut(text) {
  if (text.length <= ERROR_LIMIT) return text;
  let end = ERROR_LIMIT;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end);
}
const messageOf = (error) => (error instanceof Error ? error.message : String(error));
const slashed = (relative) => relative.split(path.sep).join('/');

const input = JSON.parse(fs.readFileSync(inputPath, 'utf8'));
const root = fs.realpathSync(process.cwd());
const drafts = new Map();
for (const [relative, draft] of Object.entries(input.drafts ?? {})) drafts.set(path.join(root, relative), draft.content);
const live = input.automatic === true || drafts.size > 0;
const applied = new Set();

function draftFor(file) {
  const absolute = path.resolve(root, file);
  if (!drafts.has(absolute)) return undefined;
  applied.add(slashed(path.relative(root, absolute)));
  return drafts.get(absolute);
}

// The root-relative path of a file inside the project and outside node_modules, else none.
function projectPath(file) {
  if (!path.isAbsolute(file)) return undefined;
  const relative = path.relative(root, file);
  if (!relative || relative.startsWith('..') || path.isAbsolute(relative)) return undefined;
  if (relative.split(path.sep).includes('node_modules')) return undefined;
  return slashed(relative);
}

const existing = (names) => names.filter((name) => fs.existsSync(path.join(root, name)));

// Packages are resolved as import() resolves them, not as require() does: a package that publishes
// only an ES-module entry ("exports" with an "import" condition) is found too. The conditions of
// import() come first, then those of require(), then the manifest's "main".
const CONDITIONS = [['import', 'node', 'default'], ['require', 'node', 'default']];

function notExported(name) {
  const error = new Error(`Package subpath is not exported by ${name}`);
  error.code = 'ERR_PACKAGE_PATH_NOT_EXPORTED';
  return error;
}

// The folder of the nearest installed copy of a package, looking up from a folder as Node does.
function packageFolder(name, from) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const folder = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(folder, 'package.json'))) return folder;
    if (path.dirname(dir) === dir) return undefined;
  }
}

function exportTarget(target, conditions, star) {
  if (typeof target === 'string') return target.startsWith('./') ? target.replaceAll('*', star ?? '*') : undefined;
  if (Array.isArray(target)) {
    for (const entry of target) {
      const found = exportTarget(entry, conditions, star);
      if (found) return found;
    }
    return undefined;
  }
  if (target && typeof target === 'object') {
    for (const [key, value] of Object.entries(target))
      if (conditions.includes(key)) {
        const found = exportTarget(value, conditions, star);
        if (found) return found;
      }
  }
  return undefined;
}

function exportedFile(exports, subpath, conditions) {
  const map = typeof exports === 'object' && !Array.isArray(exports) && exports !== null &&
    Object.keys(exports).some((key) => key.startsWith('.')) ? exports : { '.': exports };
  if (Object.hasOwn(map, subpath)) return exportTarget(map[subpath], conditions);
  let best;
  for (const key of Object.keys(map)) {
    const star = key.indexOf('*');
    if (star < 0) continue;
    const [prefix, suffix] = [key.slice(0, star), key.slice(star + 1)];
    if (subpath.startsWith(prefix) && subpath.endsWith(suffix) && subpath.length >= key.length - 1 &&
        (!best || prefix.length > best.prefix.length))
      best = { key, prefix, star: subpath.slice(prefix.length, subpath.length - suffix.length) };
  }
  return best ? exportTarget(map[best.key], conditions, best.star) : undefined;
}

function withExtension(file) {
  for (const candidate of [file, `${file}.js`, `${file}.json`, path.join(file, 'index.js')])
    if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  return undefined;
}

// The file a package specifier ("name", "@scope/name", "name/sub") names from a folder; undefined
// when the package is not installed there or does not export that path.
function resolveOptional(specifier, from = root) {
  const parts = specifier.split('/');
  const count = specifier.startsWith('@') ? 2 : 1;
  const name = parts.slice(0, count).join('/');
  const subpath = parts.length > count ? `./${parts.slice(count).join('/')}` : '.';
  const folder = packageFolder(name, from);
  if (!folder) return undefined;
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  let file;
  if (manifest.exports !== undefined && manifest.exports !== null) {
    for (const conditions of CONDITIONS) {
      const target = exportedFile(manifest.exports, subpath, conditions);
      if (target) {
        file = path.join(folder, target);
        break;
      }
    }
    if (!file) throw notExported(name);
    if (!fs.existsSync(file)) return undefined;
  } else {
    const relative = subpath === '.' ? (typeof manifest.main === 'string' && manifest.main) || 'index.js' : subpath;
    file = withExtension(path.join(folder, relative)) ?? (subpath === '.' ? withExtension(path.join(folder, 'index')) : undefined);
    if (!file) return undefined;
  }
  // Symbolic links resolved, as Node does, so that a linked package finds its own dependencies.
  return fs.realpathSync(file);
}

function resolveIfExported(specifier, from = root) {
  try {
    return resolveOptional(specifier, from);
  } catch (error) {
    if (error && error.code === 'ERR_PACKAGE_PATH_NOT_EXPORTED') return undefined;
    throw error;
  }
}

async function importFile(file) {
  return import(pathToFileURL(file).href);
}

async function loadExport(names, exportName, message) {
  for (const name of names) {
    const file = resolveIfExported(name);
    if (!file) continue;
    const loaded = await importFile(file);
    const value = loaded[exportName] ?? loaded.default?.[exportName];
    if (typeof value === 'function') return value;
  }
  throw new Error(message);
}

async function reactEmail() {
  const build = await loadExport(['esbuild'], 'build', 'Install esbuild in this React Email project (npm install -D esbuild).');
  const render = await loadExport(['react-email', '@react-email/render'], 'render', 'Install react-email or @react-email/render in this project.');
  const createElement = await loadExport(['react'], 'createElement', 'Install react in this project.');
  const entry = path.join(root, input.path);
  const plugins = [];
  if (drafts.size > 0) {
    plugins.push({
      name: 'lanternix-live-preview',
      setup(builder) {
        builder.onLoad({ filter: /.*/, namespace: 'file' }, (args) => {
          if (!SCRIPT_FILE.test(args.path)) return undefined;
          const contents = draftFor(args.path);
          if (contents === undefined) return undefined;
          let loader = path.extname(args.path).slice(1).toLowerCase();
          if (loader === 'mjs' || loader === 'cjs') loader = 'js';
          return { contents, loader, resolveDir: path.dirname(args.path) };
        });
      },
    });
  }
  const result = await build({
    absWorkingDir: root, entryPoints: [entry], bundle: true, write: false, metafile: true, platform: 'node',
    target: 'node22', format: 'cjs', jsx: 'automatic', packages: 'external', logLevel: 'silent', plugins,
  });
  const code = result.outputFiles[0].text;
  const module = { exports: {} };
  const wrapper = vm.runInThisContext(`(function (require, module, exports, __filename, __dirname) {${code}\n})`, { filename: entry });
  wrapper(createRequire(entry), module, module.exports, entry, path.dirname(entry));
  const component = module.exports?.default;
  if (!component) throw new Error('Export the React Email component as the default export.');
  const sources = new Set(Object.keys(result.metafile?.inputs ?? {}).map(slashed));
  if (live) for (const name of existing(['package.json', 'tsconfig.json', 'jsconfig.json'])) sources.add(name);
  return {
    sources: () => [...sources].sort(),
    render: (fixture) => render(createElement(component, { ...(component.PreviewProps ?? {}), ...fixture })),
  };
}

async function maizzle() {
  const file = resolveIfExported('@maizzle/framework');
  if (!file) throw new Error('Install @maizzle/framework in this project.');
  const framework = await importFile(file);
  const render = framework.render ?? framework.default?.render;
  const resolveConfig = framework.resolveConfig ?? framework.default?.resolveConfig;
  const config = typeof resolveConfig === 'function' ? await resolveConfig(undefined, root) : { root };
  const sources = new Set([input.path]);
  let vite = config.vite;
  if (live) {
    const plugin = {
      name: 'lanternix-live-preview',
      enforce: 'pre',
      load(id) {
        const content = draftFor(id.split('?')[0]);
        return content === undefined ? null : content;
      },
      transform(code, id) {
        const relative = projectPath(id.split('?')[0]);
        if (relative) sources.add(relative);
        return null;
      },
    };
    vite = { ...(config.vite ?? {}), plugins: [plugin, ...(config.vite?.plugins ?? [])] };
    for (const name of existing(['package.json', 'tsconfig.json', 'jsconfig.json', 'maizzle.config.ts', 'maizzle.config.js'])) sources.add(name);
  }
  return {
    sources: () => [...sources],
    render: async (fixture) => (await render(input.path, { ...config, vite, props: { ...(config.props ?? {}), ...fixture } }))?.html,
  };
}

function stylesFirst(server, entryModule) {
  const walked = [];
  const seen = new Set();
  const visit = (module) => {
    if (!module || seen.has(module)) return;
    seen.add(module);
    for (const imported of module.importedModules ?? []) visit(imported);
    walked.push(module);
  };
  visit(entryModule);
  return walked;
}

async function astro() {
  const configFile = resolveIfExported('astro/config');
  const containerFile = resolveIfExported('astro/container');
  const config = configFile ? await importFile(configFile) : {};
  const container = containerFile ? await importFile(containerFile) : {};
  const getViteConfig = config.getViteConfig ?? config.default?.getViteConfig;
  const AstroContainer = container.experimental_AstroContainer ?? container.default?.experimental_AstroContainer;
  if (typeof getViteConfig !== 'function' || !AstroContainer) throw new Error('astro_runtime_required');
  const astroFolder = fs.realpathSync(packageFolder('astro', root));
  const viteFile = resolveOptional('vite', astroFolder);
  if (!viteFile) throw new Error("Cannot find module 'vite'");
  const vite = await importFile(viteFile);
  const viteConfig = await getViteConfig(
    { configFile: false, logLevel: 'silent', server: { middlewareMode: true, hmr: false, ws: false, watch: null }, optimizeDeps: { noDiscovery: true, include: [] } },
    { root, logLevel: 'silent', devToolbar: { enabled: false } },
  )({ mode: 'development', command: 'serve' });
  const plugins = [viteConfig.plugins ?? []].flat(Infinity).filter(Boolean).map((plugin) => {
    if (plugin.name !== 'astro:server') return plugin;
    const { configureServer, ...rest } = plugin;
    return rest;
  });
  const server = await (vite.createServer ?? vite.default.createServer)({ ...viteConfig, plugins });
  try {
    const entry = path.join(root, input.path);
    const runner = server.environments?.ssr?.runner;
    const loaded = runner ? await runner.import(entry) : await server.ssrLoadModule(entry);
    const component = loaded.default;
    const renderer = await AstroContainer.create();
    const graph = server.environments?.ssr?.moduleGraph ?? server.moduleGraph;
    const walked = stylesFirst(server, (await graph.getModuleByUrl?.(entry)) ?? graph.getModuleById?.(entry));
    const styles = [];
    for (const module of walked) {
      const id = module.id ?? '';
      if (!STYLE_FILE.test(id) && !/[?&]type=style(&|$)/.test(id)) continue;
      const url = module.url + (module.url.includes('?') ? '&' : '?') + 'direct';
      const code = (await server.transformRequest(url))?.code;
      if (code) styles.push(code.replace(/<\/style/gi, '<\\/style'));
    }
    const sources = [];
    for (const module of walked) {
      const file = (module.file ?? module.id ?? '').split('?')[0];
      const relative = file ? path.relative(root, file) : '';
      if (!relative || relative.startsWith('..') || path.isAbsolute(relative)) continue;
      if (relative.split(path.sep).includes('node_modules')) continue;
      if (!sources.includes(slashed(relative))) sources.push(slashed(relative));
    }
    const publicDir = server.config?.publicDir || path.join(root, 'public');
    const entryFolder = path.dirname(entry);
    const rewrite = (value) => {
      const split = value.search(/[?#]/);
      const bare = split < 0 ? value : value.slice(0, split);
      const suffix = split < 0 ? '' : value.slice(split);
      let file;
      if (bare.startsWith('/@fs/')) file = bare.slice('/@fs'.length);
      else if (fs.existsSync(path.join(root, bare))) file = path.join(root, bare);
      else file = path.join(publicDir, bare);
      const relative = path.relative(root, file);
      if (relative.startsWith('..') || path.isAbsolute(relative)) return value;
      return slashed(path.relative(entryFolder, file)) + suffix;
    };
    return {
      sources: () => sources,
      close: () => server.close(),
      render: async (fixture) => {
        let html = await renderer.renderToString(component, { props: fixture });
        html = html.replace(/\s+data-astro-source-(file|loc)=("[^"]*"|'[^']*')/g, '');
        html = html.replace(/(\s(?:src|poster)=)(["'])(\/(?!\/)[^"']*)\2/g, (all, name, quote, value) => `${name}${quote}${rewrite(value)}${quote}`);
        if (styles.length > 0) {
          const style = `<style>${styles.join('\n')}</style>`;
          const head = html.search(/<\/head\s*>/i);
          html = head < 0 ? style + html : html.slice(0, head) + style + html.slice(head);
        }
        return html;
      },
    };
  } catch (error) {
    await server.close();
    throw error;
  }
}

async function main() {
  const adapters = { react_email: reactEmail, maizzle, astro };
  const adapter = Object.hasOwn(adapters, input.framework) ? adapters[input.framework] : undefined;
  if (!adapter) throw new Error('Unsupported email framework');
  const renderer = await adapter();
  const html = [];
  try {
    for (const [index, fixture] of input.fixtures.entries()) {
      try {
        const result = await renderer.render(fixture);
        if (typeof result !== 'string' || result.trim() === '') throw new Error('The framework returned no HTML.');
        if (Buffer.byteLength(result, 'utf8') > HTML_LIMIT) throw new Error('Rendered HTML exceeds 2 MB.');
        html.push(result);
      } catch (error) {
        if (index === 0) throw error;
        html.push(null);
      }
    }
  } finally {
    if (renderer.close) await renderer.close();
  }
  const output = { html, sources: renderer.sources() };
  if (live) output.appliedDrafts = [...applied].sort();
  return output;
}

let output;
try {
  output = await main();
} catch (error) {
  output = { error: cut(messageOf(error)) };
}
fs.writeFileSync(outputPath, JSON.stringify(output), { flag: 'wx' });
