// The real program end to end: its page, command bridge, single instance, close and storage.
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import {
  Session, freshHome, installFakeUrlHandler, programWindows, runBinary, sh, sleep, startBinary, waitFor,
} from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));

test("the page loads from tovik://app with the bridge and no content security policy", async () => {
  const ctx = freshHome();
  const s = await Session.start(ctx);
  try {
    const url = await s.cmd("GET", "/url");
    assert.equal(url, "tovik://app/index.html");
    const page = await s.executeAsync(`const done = arguments[0];
      (async () => {
        const index = await fetch("/index.html");
        const header = await fetch("/tovik-label-header.png");
        const other = await fetch("/main.js");
        const img = document.querySelector("img.brand-logo");
        await img.decode();
        done({
          origin: location.origin, secure: isSecureContext, title: document.title, docType: document.contentType,
          api: typeof window.tovikNative.call + "/" + typeof window.tovikNative.on,
          emitEnumerable: Object.keys(window).includes("__tovikNativeEmit"),
          indexType: index.headers.get("content-type"), csp: index.headers.get("content-security-policy"),
          metaCsp: document.querySelectorAll("meta[http-equiv]").length,
          headerType: header.headers.get("content-type"), imgSize: [img.naturalWidth, img.naturalHeight],
          other: other.status, size: [innerWidth, innerHeight],
          greeting: await window.tovikNative.call("greet", { name: "Tovik Label" }),
        });
      })().catch((e) => done(String(e)));`);
    assert.deepEqual(page, {
      origin: "tovik://app", secure: true, title: page.title, docType: "text/html", api: "function/function", emitEnumerable: false,
      indexType: "text/html; charset=utf-8", csp: null, metaCsp: 0, headerType: "image/png", imgSize: [2172, 724],
      other: 404, size: [800, 600],
      greeting: "Hello, Tovik Label! Greetings from the Tovik Label desktop app.",
    });
    const title = await s.cmd("GET", "/title");
    assert.ok(title.length > 0);
    // The window is titled by the program.
    const names = await Promise.all((await programWindows(ctx.env)).map((w) => sh("xdotool", ["getwindowname", w], ctx.env)));
    assert.ok(names.some((n) => n.stdout.trim() === "Tovik Label"), JSON.stringify(names));
  } finally {
    await s.end();
  }
});

test("commands answer through the bridge with exact texts", async () => {
  const ctx = freshHome();
  const s = await Session.start(ctx);
  try {
    assert.deepEqual(await s.call("greet", { name: "x" }), {
      ok: true, value: "Hello, x! Greetings from the Tovik Label desktop app.",
    });
    assert.deepEqual(await s.call("nope", {}), { ok: false, error: "Command nope not found", type: "string" });
    assert.deepEqual(await s.call("greet ", { name: "x" }), { ok: false, error: "Command greet  not found", type: "string" });
    assert.deepEqual(await s.call("native_queue_save", { jobs: [], expectedRevision: 1.5 }), {
      ok: false, type: "string",
      error: "invalid args `expectedRevision` for command `native_queue_save`: invalid type: floating point `1.5`, expected u64",
    });
    const bytes = await s.executeAsync(`const done = arguments[0];
      window.tovikNative.call("greet", new Uint8Array([1, 2])).then(done, (e) => done("rejected: " + e));`);
    assert.equal(bytes, "rejected: invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used a bytes payload");
    // A lone surrogate (a cut emoji) does not make the whole call unreadable.
    const cut = await s.call("greet", { name: "a\ud83d" });
    assert.deepEqual(cut, { ok: true, value: "Hello, a\ufffd! Greetings from the Tovik Label desktop app." });
  } finally {
    await s.end();
  }
});

test("a request without the page key gets no answer and leaves a warning", async () => {
  const ctx = freshHome();
  const s = await Session.start(ctx);
  try {
    const answer = await s.executeAsync(`const done = arguments[0];
      const channel = window.webkit.messageHandlers.tovik;
      Promise.race([
        channel.postMessage(["0123456789abcdef0123456789abcdef", "call", "greet", "{\\"name\\":\\"x\\"}"]).then((v) => "answered: " + v),
        new Promise((r) => setTimeout(() => r("no answer"), 1500)),
      ]).then(done, (e) => done("rejected: " + e));`);
    assert.ok(answer === "no answer" || answer === "answered: undefined", answer);
    await waitFor("the warning line", () => s.stderr.includes("[Tovik Label] Dropped a page request without the page key (from tovik://app/index.html)"));
    // A foreign page cannot replace the app's page.
    const after = await s.executeAsync(`const done = arguments[0];
      location.href = "http://127.0.0.1:9/"; setTimeout(() => done(location.href), 1000);`);
    assert.equal(after, "tovik://app/index.html");
  } finally {
    await s.end();
  }
});

test("the link opener hands new-window links to the default handler and leaves the rest alone", async () => {
  const ctx = freshHome();
  const log = installFakeUrlHandler(ctx);
  const s = await Session.start(ctx);
  try {
    await s.execute(`
      const add = (id, href, target) => {
        const a = document.createElement("a");
        a.id = id; a.href = href; a.textContent = id; if (target) a.target = target;
        a.style.display = "block";
        document.body.appendChild(a);
        return a;
      };
      add("blank", "https://portal.example.test/account", "_blank");
      add("plain", "https://plain.example.test/");
      add("ftp", "ftp://files.example.test/", "_blank");
      add("mail", "mailto:help@example.test", "_blank");
      add("cancelled", "https://cancelled.example.test/", "_blank").addEventListener("click", (e) => e.preventDefault());
      const host = document.createElement("div");
      document.body.appendChild(host);
      const shadow = host.attachShadow({ mode: "open" });
      const inner = document.createElement("a");
      inner.href = "tel:+15550100"; inner.target = "_blank"; inner.textContent = "shadow";
      inner.id = "shadow";
      shadow.appendChild(inner);
      window.__shadowLink = inner;`);
    const el = await s.cmd("POST", "/element", { using: "css selector", value: "#blank" });
    await s.cmd("POST", `/element/${Object.values(el)[0]}/click`, {});
    await s.execute(`
      const click = (el, init) => el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, composed: true, ...init }));
      const q = (id) => document.getElementById(id);
      click(q("plain"), { button: 1 });          // middle button: left alone
      click(q("blank"), { button: 1 });
      click(q("blank"), { button: 0, altKey: true });
      click(q("blank"), { button: 0, metaKey: true });
      click(q("ftp"), { button: 0 });            // other scheme: left alone
      click(q("cancelled"), { button: 0 });      // cancelled by the page: left alone
      click(q("plain"), { button: 0, ctrlKey: true });
      click(q("mail"), { button: 0 });
      click(window.__shadowLink, { button: 0 });`);
    const expected = ["https://portal.example.test/account", "https://plain.example.test/", "mailto:help@example.test", "tel:+15550100"];
    await waitFor("the opened links", () => existsSync(log) && readFileSync(log, "utf8").trim().split("\n").length >= expected.length);
    await sleep(500);
    const opened = readFileSync(log, "utf8").trim().split("\n").sort();
    assert.deepEqual(opened, expected.sort());
    assert.equal(await s.cmd("GET", "/url"), "tovik://app/index.html");
    // The page opens no windows of its own either.
    assert.equal(await s.execute(`return window.open("https://popup.example.test/") === null`), true);
    await sleep(300);
    assert.equal((await s.cmd("GET", "/window/handles")).length, 1);
  } finally {
    await s.end();
  }
});

test("local storage survives a restart and the profile stays in the user's state folder", async () => {
  const ctx = freshHome();
  let s = await Session.start(ctx);
  await s.execute(`localStorage.setItem("qvw-e2e-probe-v1", "kept")`);
  await s.end();
  s = await Session.start(ctx);
  try {
    assert.equal(await s.execute(`return localStorage.getItem("qvw-e2e-probe-v1")`), "kept");
    const profile = join(ctx.env.XDG_STATE_HOME, "vad.orovadozarezavid.ovivero");
    assert.equal(statSync(profile).mode & 0o777, 0o700);
    // The application data folder holds the queue file the page saves, and nothing of the web view.
    const data = join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero");
    const other = existsSync(data) ? readdirSync(data).filter((name) => !name.startsWith("print-queue-v1")) : [];
    assert.deepEqual(other, []);
  } finally {
    await s.end();
  }
});

test("a second start hands over and exits 0; closing the window exits 0", async () => {
  const ctx = freshHome();
  const first = startBinary(ctx);
  try {
    await waitFor("the first window", async () => (await programWindows(ctx.env)).length === 1);
    const [win] = await programWindows(ctx.env);
    await sh("xdotool", ["windowminimize", win], ctx.env);
    const second = await runBinary(ctx, { args: ["--help", "x"], cwd: "/" });
    assert.equal(second.code, 0, second.out);
    await sleep(500);
    assert.equal((await programWindows(ctx.env)).length, 1);

    // A copy that finds the first one stopped still exits 0, within its wait.
    first.kill("SIGSTOP");
    const started = Date.now();
    const third = await runBinary(ctx);
    first.kill("SIGCONT");
    assert.equal(third.code, 0, third.out);
    assert.ok(Date.now() - started < 5000);

    await sh("python3", [join(here, "close-window.py"), win], ctx.env);
    const exit = await Promise.race([first.exited, sleep(10000).then(() => "timeout")]);
    assert.deepEqual(exit, { code: 0, signal: null }, first.output);
  } finally {
    first.kill("SIGKILL");
  }
  // Nothing is left holding the guard: the next start is a first copy again.
  const again = startBinary(ctx);
  try {
    await waitFor("a new first window", async () => (await programWindows(ctx.env)).length === 1);
  } finally {
    again.kill("SIGKILL");
    await again.exited;
  }
});

test("without a display the build fails with its message and a failure status", async () => {
  const ctx = freshHome();
  delete ctx.env.DISPLAY;
  delete ctx.env.WAYLAND_DISPLAY;
  const r = await runBinary(ctx);
  assert.equal(r.code, 1);
  assert.match(r.out, /^Building the application failed: cannot open the display$/m);
});
