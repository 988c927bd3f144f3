// Builds the one self-contained index.html that the binary embeds:
//   node build.mjs --out <file> [--version <v>] [--setting name=value ...]
// Each web/src/entries/<name>.js becomes a classic inline script with its own scope, placed where the
// template says <!--@script name-->; the styles of web/src/styles/ go where it says <!--@style-->.

import { buildSync } from "esbuild";
import { mkdirSync, readdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export const WEB_ROOT = dirname(fileURLToPath(import.meta.url));

const MARKER = /<!--@(\w+)(?:\s+([\w-]+))?-->/g;

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Fills every marker of the template; any marker or entry left over is an error, so nothing ships half-built.
export function fillTemplate(template, { style, version, scripts }) {
  const used = new Set();
  const html = template.replace(MARKER, (marker, kind, name) => {
    if (kind === "style" && name === undefined) {
      if (/<\/style/i.test(style)) throw new Error("styles contain </style");
      return `<style>\n${style}</style>`;
    }
    if (kind === "version" && name === undefined) return escapeHtml(version);
    if (kind === "script" && name !== undefined) {
      if (!scripts.has(name)) throw new Error(`template names script "${name}" but there is no entry for it`);
      if (used.has(name)) throw new Error(`template places script "${name}" twice`);
      used.add(name);
      const code = scripts.get(name);
      // Either would change how the HTML parser reads the inline script.
      if (/<\/script|<!--/i.test(code)) throw new Error(`script "${name}" contains </script or <!--`);
      return `<script>\n${code}</script>`;
    }
    throw new Error(`unknown template marker ${marker}`);
  });
  for (const name of scripts.keys()) {
    if (!used.has(name)) throw new Error(`entry "${name}" has no <!--@script ${name}--> in the template`);
  }
  return html;
}

// The build's settings reach the page's code as the one object __TOVIK_SETTINGS__ (see src/build-settings.js).
export function bundleEntry(file, root = WEB_ROOT, settings = {}) {
  const result = buildSync({
    define: { __TOVIK_SETTINGS__: JSON.stringify(settings) },
    entryPoints: [file],
    absWorkingDir: root,
    bundle: true,
    format: "iife",
    platform: "browser",
    charset: "utf8",
    legalComments: "none",
    write: false,
    logLevel: "silent",
  });
  return result.outputFiles[0].text;
}

function readStyles(dir) {
  return readdirSync(dir)
    .filter((f) => f.endsWith(".css"))
    .sort()
    .map((f) => readFileSync(join(dir, f), "utf8"))
    .join("\n");
}

// The one version of the program: the CMake project's.
export function projectVersion(root = WEB_ROOT) {
  const cmake = readFileSync(join(root, "..", "CMakeLists.txt"), "utf8");
  const match = /\bproject\s*\([^)]*\bVERSION\s+([0-9][0-9.]*)/.exec(cmake);
  if (!match) throw new Error("CMakeLists.txt names no project VERSION");
  return match[1];
}

export function buildPage({ version = projectVersion(), settings = {}, root = WEB_ROOT } = {}) {
  const entriesDir = join(root, "src", "entries");
  const scripts = new Map();
  for (const file of readdirSync(entriesDir).filter((f) => f.endsWith(".js")).sort()) {
    scripts.set(basename(file, ".js"), bundleEntry(join(entriesDir, file), root, { ...settings, version }));
  }
  const template = readFileSync(join(root, "index.template.html"), "utf8");
  return fillTemplate(template, { style: readStyles(join(root, "src", "styles")), version, scripts });
}

// Writes beside the target and renames, so a failed build never leaves a half page for the binary to embed.
export function writePage(out, html) {
  mkdirSync(dirname(out), { recursive: true });
  const tmp = `${out}.tmp-${process.pid}`;
  writeFileSync(tmp, html);
  renameSync(tmp, out);
}

const USAGE = "usage: node build.mjs --out <file> [--version <v>] [--setting name=value ...]";

function parseArgs(argv) {
  const args = { settings: {} };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (key === "--setting" && value !== undefined && /^[A-Za-z][\w]*=/.test(value)) {
      const eq = value.indexOf("=");
      args.settings[value.slice(0, eq)] = value.slice(eq + 1);
      continue;
    }
    if ((key !== "--out" && key !== "--version") || value === undefined) {
      throw new Error(`${USAGE} (bad argument ${key})`);
    }
    args[key.slice(2)] = value;
  }
  if (!args.out) throw new Error(USAGE);
  return args;
}

if (process.argv[1] && import.meta.url === pathToFileURL(resolve(process.argv[1])).href) {
  try {
    const args = parseArgs(process.argv.slice(2));
    writePage(resolve(args.out), buildPage({ version: args.version, settings: args.settings }));
  } catch (error) {
    const detail = error.errors?.length
      ? error.errors.map((e) => `${e.location?.file ?? "?"}:${e.location?.line ?? "?"}: ${e.text}`).join("\n")
      : error.message;
    console.error(`build.mjs: ${detail}`);
    process.exit(1);
  }
}
