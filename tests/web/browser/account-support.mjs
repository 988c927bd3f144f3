// Account tests: a page built with its account service pointed at the local stand-in, the stand-in
// bridge with an in-memory keyring for the three kept_session commands, and small sign-in helpers.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { startAccountService } from "../support/account-service.mjs";
import { WEB_ROOT, launchChromium, openPage, startPageServer } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

export const KEY = "sb_publishable_test-key_0123456789abcdefABCDE";
export const PORTAL = "https://portal.tovik-label.invalid/account";
export const STORE = "tovik-label-desktop-session-v1";
export const NO_KEYRING = "Signed in for this session only: no system keyring is available.";

export function useAccountSuite({ before, after, beforeEach }) {
  const suite = { service: null, server: null, browser: null, dir: null };
  before(async () => {
    suite.service = await startAccountService({ key: KEY });
    suite.dir = mkdtempSync(join(tmpdir(), "tovik-account-page-"));
    const html = join(suite.dir, "index.html");
    execFileSync(
      process.execPath,
      [join(WEB_ROOT, "build.mjs"), "--out", html, "--setting", `accountApi=${suite.service.url}`,
        "--setting", `accountKey=${KEY}`, "--setting", `accountPortal=${PORTAL}`],
      { cwd: WEB_ROOT, stdio: ["ignore", "inherit", "inherit"] },
    );
    suite.server = await startPageServer({ html });
    suite.browser = await launchChromium();
  });
  beforeEach(() => suite.service.reset());
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
    await suite.service?.close();
    if (suite.dir) rmSync(suite.dir, { recursive: true, force: true });
  });
  return suite;
}

// The keyring as the native side keeps it; `fail` set makes every command reject with that text,
// `loadGate` (a promise) holds the answer to a load until it settles.
export function memoryKeyring(value = null) {
  return { value, fail: null, loadGate: null, ops: [] };
}

export async function openAccountPage(suite, { keyring = memoryKeyring(), legacy, before } = {}) {
  const opened = await openPage(suite.browser);
  const { page } = opened;
  if (legacy !== undefined) {
    await page.addInitScript(
      ([key, value]) => {
        if (sessionStorage.getItem("account-test-seeded")) return;
        sessionStorage.setItem("account-test-seeded", "1");
        localStorage.setItem(key, value);
      },
      [STORE, legacy],
    );
  }
  if (before) await before(page);
  const op = (name, fn) => (args) => {
    keyring.ops.push(name === "store" ? `store ${args.value}` : name);
    if (keyring.fail) throw keyring.fail;
    return fn(args);
  };
  const native = await installNativeStandIn(page, {
    kept_session_load: op("load", async () => {
      if (keyring.loadGate) await keyring.loadGate;
      return keyring.value;
    }),
    kept_session_store: op("store", ({ value }) => {
      keyring.value = value;
      return null;
    }),
    kept_session_clear: op("clear", () => {
      keyring.value = null;
      return null;
    }),
    native_queue_load: () => ({ exists: false, revision: 0, jobs: [], backupExists: false }),
    native_queue_save: ({ expectedRevision }) => expectedRevision + 1,
    list_printers: () => ["TestPDF"],
    chrome_pairing_verified: () => false,
    drain_real_orders: () => [],
    drain_simulated_orders: () => [],
  });
  await page.goto(suite.server.url);
  return { ...opened, native, keyring };
}

export function panel(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const advanced = [...document.querySelectorAll(".advanced-tools")];
    return {
      form: !$("tovik-login").hidden,
      block: !$("tovik-signedin").hidden,
      user: $("tovik-user").textContent,
      status: $("tovik-auth-status").textContent,
      password: $("tovik-password").value,
      email: $("tovik-email").value,
      signinDisabled: $("tovik-signin").disabled,
      advanced: advanced.length ? advanced.map((el) => (el.hidden ? "hidden" : el.open ? "open" : "shown")).join(",") : "none",
    };
  });
}

// Types and presses Sign In, then waits until the attempt (with its role read) has finished.
export async function signIn(page, email, password) {
  await page.fill("#tovik-email", email);
  await page.fill("#tovik-password", password);
  await page.click("#tovik-signin");
  await settled(page);
}

export function settled(page) {
  return page.waitForFunction(() => !document.getElementById("tovik-signin").disabled);
}

export function token(page) {
  return page.evaluate(() =>
    window.tovikLabelAuth.getAccessToken().then((t) => ({ token: t }), (e) => ({ error: e.message })),
  );
}

// Everything the page keeps in local storage, as one text.
export function storageDump(page) {
  return page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
