// Drives the real binary through WebKitWebDriver, each run in a fresh home with its own XDG
// folders. Runs under `xvfb-run -a dbus-run-session` (scripts/test).
import { spawn, execFile } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, chmodSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const BINARY = process.env.TOVIK_BINARY;
if (!BINARY) throw new Error("TOVIK_BINARY must name the test build of tovik_label");

export function freshHome() {
  const home = mkdtempSync(join(tmpdir(), "tovik-e2e-"));
  const dirs = {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_RUNTIME_DIR: join(home, "runtime"),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return { home, env: { ...process.env, ...dirs, TOVIK_AUTOMATION: "1", GTK_A11Y: "none", NO_AT_BRIDGE: "1" } };
}

// A default handler for the link schemes that records what it was given.
export function installFakeUrlHandler({ home, env }) {
  const log = join(home, "opened-urls.txt");
  const script = join(home, "record-url");
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(script, 0o755);
  const apps = join(env.XDG_DATA_HOME, "applications");
  mkdirSync(apps, { recursive: true });
  const schemes = ["http", "https", "mailto", "tel"].map((s) => `x-scheme-handler/${s}`);
  writeFileSync(
    join(apps, "tovik-test-url-recorder.desktop"),
    `[Desktop Entry]\nType=Application\nName=URL recorder\nExec=${script} %u\nMimeType=${schemes.join(";")};\nNoDisplay=true\n`,
  );
  writeFileSync(
    join(env.XDG_CONFIG_HOME, "mimeapps.list"),
    `[Default Applications]\n${schemes.map((s) => `${s}=tovik-test-url-recorder.desktop`).join("\n")}\n`,
  );
  return log;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// One driver and one session on the real binary.
export class Session {
  static async start(context) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
      env: context.env,
      cwd: context.home,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const s = new Session(driver, port);
    driver.stdout.on("data", (d) => (s.stdout += d));
    driver.stderr.on("data", (d) => (s.stderr += d));
    driver.on("exit", (code) => (s.driverExit = code));
    await waitFor("the web driver", async () => {
      const r = await fetch(`${s.base}/status`);
      return r.ok;
    });
    const created = await s.request("POST", "/session", {
      capabilities: { alwaysMatch: { "webkitgtk:browserOptions": { binary: BINARY, args: [] } } },
    });
    s.id = created.sessionId;
    await s.waitForPage();
    return s;
  }

  constructor(driver, port) {
    this.driver = driver;
    this.base = `http://127.0.0.1:${port}`;
    this.stdout = "";
    this.stderr = "";
  }

  async request(method, path, body) {
    const r = await fetch(this.base + path, {
      method,
      headers: body ? { "content-type": "application/json" } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  cmd(method, path, body) {
    return this.request(method, `/session/${this.id}${path}`, body);
  }

  // Runs `body` (the text of a function body) in the page; its return value comes back.
  execute(body, args = []) {
    return this.cmd("POST", "/execute/sync", { script: body, args });
  }

  // Runs an async body: `done` is the last argument.
  executeAsync(body, args = []) {
    return this.cmd("POST", "/execute/async", { script: body, args });
  }

  // Calls a native command through the page's API; resolves to {ok, value} or {ok:false, error, type}.
  call(command, args) {
    return this.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.tovikNative.call(arguments[0], arguments[1] === null ? undefined : arguments[1])
         .then((value) => done({ ok: true, value }), (error) => done({ ok: false, error, type: typeof error }));`,
      [command, args === undefined ? null : args],
    );
  }

  async waitForPage() {
    await waitFor("the page", async () => (await this.execute("return document.readyState")) === "complete");
  }

  async end() {
    if (this.id) {
      try {
        await this.cmd("DELETE", "");
      } catch {}
      this.id = null;
    }
    this.driver.kill("SIGTERM");
    await new Promise((r) => (this.driverExit !== undefined ? r() : this.driver.once("exit", r)));
  }
}

// Starts the binary directly (no driver): resolves with its exit code and output.
export function runBinary(context, { args = [], cwd, timeoutMs = 10000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(BINARY, args, { env: context.env, cwd: cwd || context.home, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (out += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out });
    });
  });
}

export function startBinary(context) {
  const child = spawn(BINARY, [], { env: context.env, cwd: context.home, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d));
  child.stderr.on("data", (d) => (child.output += d));
  child.exited = new Promise((r) => child.on("exit", (code, signal) => r({ code, signal })));
  return child;
}

export function sh(cmd, args, env) {
  return new Promise((resolve) => {
    execFile(cmd, args, { env }, (error, stdout, stderr) => resolve({ code: error ? error.code : 0, stdout, stderr }));
  });
}

// The X windows of the program (by WM_CLASS), visible ones only.
export async function programWindows(env) {
  const r = await sh("xdotool", ["search", "--onlyvisible", "--class", "vad.orovadozarezavid.ovivero"], env);
  return r.stdout.split("\n").filter(Boolean);
}

// One request to the order bridge as the extension sends it; resolves to the raw reply.
export function postToBridge(path, key, body, origin) {
  return new Promise((resolve, reject) => {
    const socket = connect(17841, "127.0.0.1");
    let reply = "";
    socket.setEncoding("utf8");
    socket.on("data", (d) => (reply += d));
    socket.on("end", () => resolve(reply));
    socket.on("error", reject);
    const text = body === undefined ? "" : JSON.stringify(body);
    socket.write(
      `POST ${path} HTTP/1.1\r\nHost: 127.0.0.1:17841\r\n${origin ? `Origin: ${origin}\r\n` : ""}X-QVW-Pairing-Key: ${key}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`,
    );
  });
}

// Closes the program's window the way a window manager does (WM_DELETE_WINDOW) and waits until it is gone.
export async function closeProgramWindow(context) {
  const [win] = await programWindows(context.env);
  if (!win) throw new Error("the program has no window");
  await sh("python3", [join(dirname(fileURLToPath(import.meta.url)), "close-window.py"), win], context.env);
  await waitFor("the window to go", async () => (await programWindows(context.env)).length === 0, 10000);
}
