// Page tests in Debian's Chromium through playwright-core: the built page served from loopback.
//
// TOVIK_PAGE_HTML   a built index.html to test (default: build one into a fresh temp folder)
// TOVIK_CHROMIUM    the browser to drive (default: chromium on PATH); a browser is never downloaded

import { execFileSync } from "node:child_process";
import { accessSync, constants, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const WEB_ROOT = join(REPO_ROOT, "web");
export const HEADER_PNG = join(WEB_ROOT, "tovik-label-header.png");

const { chromium } = createRequire(join(WEB_ROOT, "package.json"))("playwright-core");

// The page under test: the given build, or a fresh one made by the same command CMake runs.
export function builtPage() {
  if (process.env.TOVIK_PAGE_HTML) return { html: resolve(process.env.TOVIK_PAGE_HTML), cleanup() {} };
  const dir = mkdtempSync(join(tmpdir(), "tovik-page-"));
  const html = join(dir, "index.html");
  execFileSync(process.execPath, [join(WEB_ROOT, "build.mjs"), "--out", html], {
    cwd: WEB_ROOT,
    stdio: ["ignore", "inherit", "inherit"],
  });
  return { html, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// Serves the two files the shell serves, by the same paths, and 404 for anything else.
export async function startPageServer({ html, header = HEADER_PNG }) {
  const files = new Map([
    ["/index.html", { type: "text/html; charset=utf-8", body: readFileSync(html) }],
    ["/tovik-label-header.png", { type: "image/png", body: readFileSync(header) }],
  ]);
  const server = createServer((req, res) => {
    const file = req.method === "GET" ? files.get(new URL(req.url, "http://127.0.0.1").pathname) : undefined;
    if (!file) {
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    res.writeHead(200, { "content-type": file.type, "cache-control": "no-store" }).end(file.body);
  });
  await new Promise((ok, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", ok);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    url: `${origin}/index.html`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

export function findChromium() {
  if (process.env.TOVIK_CHROMIUM) return process.env.TOVIK_CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    const candidate = join(dir || ".", "chromium");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error("chromium not found on PATH (Debian package chromium; set TOVIK_CHROMIUM to override)");
}

export function launchChromium() {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Playwright adds --no-sandbox itself when the sandbox is off; Chromium needs that as root only.
    chromiumSandbox: process.getuid?.() !== 0,
    args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    timeout: 30_000,
  });
}

// A fresh context and page that records every request, page error and console error. Install a stand-in
// on the page before going to the address: init scripts run only for later navigations.
export async function openPage(browser) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on("request", (request) => requests.push(request.url()));
  page.on("pageerror", (error) => errors.push(`pageerror: ${error.message}`));
  page.on("console", (message) => {
    // Chromium asks for /favicon.ico on its own; the page never refers to one.
    const own = new URL(message.location().url || "about:blank").pathname === "/favicon.ico";
    if (message.type() === "error" && !own) errors.push(`console: ${message.text()}`);
  });
  return { context, page, requests, errors };
}

// Registers the usual before/after of a page test file: the built page served on loopback and
// one Chromium. The returned object's `server` and `browser` are set once `before` has run.
export function usePageSuite({ before, after }) {
  const suite = { build: null, server: null, browser: null };
  before(async () => {
    suite.build = builtPage();
    suite.server = await startPageServer({ html: suite.build.html });
    suite.browser = await launchChromium();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
    suite.build?.cleanup();
  });
  return suite;
}
