// Sign-in on the real program: the kept session lives in the system keyring (a gnome-keyring of
// the test's own session bus) and survives a restart; nothing of it reaches the profile's files.
// The binary must be built with -DTOVIK_ACCOUNT_API=http://127.0.0.1:54399 (scripts/test does).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { startAccountService } from "../web/support/account-service.mjs";
import { Session, freshHome, installFakeUrlHandler, sh, sleep, waitFor } from "./harness.mjs";

const PORT = Number(process.env.TOVIK_ACCOUNT_TEST_PORT || 54399);
const ATTRS = ["application", "vad.orovadozarezavid.ovivero", "key", "tovik-label-desktop-session-v1"];

// A session bus of the test's own with an unlocked gnome-keyring whose files live in the fresh home.
async function privateKeyring(ctx) {
  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], {
    env: ctx.env,
    stdio: ["ignore", "pipe", "ignore"],
  });
  let out = "";
  bus.stdout.on("data", (d) => (out += d));
  const address = await waitFor("the session bus", () => out.includes("\n") && out.trim(), 5000);
  ctx.env.DBUS_SESSION_BUS_ADDRESS = address;
  const daemon = spawn("gnome-keyring-daemon", ["--unlock", "--components=secrets"], {
    env: ctx.env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  daemon.stdin.end("test-password");
  await new Promise((r) => daemon.on("exit", r)); // it forks and lives as long as the bus
  return { stop: () => bus.kill("SIGTERM") };
}

function filesUnder(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    const st = statSync(p, { throwIfNoEntry: false });
    if (!st) continue;
    if (st.isDirectory()) out.push(...filesUnder(p));
    else if (st.isFile()) out.push(p);
  }
  return out;
}

const panel = (s) =>
  s.execute(`const $ = (id) => document.getElementById(id);
    const adv = document.querySelector(".advanced-tools");
    return { form: !$("tovik-login").hidden, block: !$("tovik-signedin").hidden, user: $("tovik-user").textContent,
             status: $("tovik-auth-status").textContent, advanced: adv.hidden ? "hidden" : adv.open ? "open" : "shown" };`);

async function signIn(s, email, password) {
  await s.execute(
    `document.getElementById("tovik-email").value = arguments[0];
     document.getElementById("tovik-password").value = arguments[1];
     document.getElementById("tovik-signin").click();`,
    [email, password],
  );
}

async function startService() {
  try {
    return await startAccountService({ port: PORT, key: "" });
  } catch (e) {
    throw new Error(`the account stand-in cannot listen on 127.0.0.1:${PORT}: ${e.message}`);
  }
}

async function expectSignedIn(s, service, what) {
  try {
    return await waitFor(what, async () => {
      const p = await panel(s);
      return p.block && p.advanced === "shown" && p;
    });
  } catch (e) {
    const p = await panel(s);
    const hint = service.log.length ? "" : ` (the stand-in saw no request: build with -DTOVIK_ACCOUNT_API=http://127.0.0.1:${PORT})`;
    throw new Error(`${e.message}; panel ${JSON.stringify(p)}${hint}`);
  }
}

test("sign in, restart: still signed in as owner; the token is in the keyring and in no file; sign out, restart: signed out", async () => {
  const ctx = freshHome();
  const keyring = await privateKeyring(ctx);
  const service = await startService();
  service.addUser({ email: "owner@example.com", password: "pw 1", id: "u-owner", role: "owner" });
  let s;
  try {
    s = await Session.start(ctx);
    await signIn(s, "owner@example.com", "pw 1");
    let p = await expectSignedIn(s, service, "the sign-in");
    assert.deepEqual(p, { form: false, block: true, user: "Signed in as owner@example.com", status: "", advanced: "shown" });
    // The page called from tovik://app across origins, as in the product.
    assert.ok(service.log.some((e) => e.route === "password" && e.origin === "tovik://app"));
    const access = await s.executeAsync("window.tovikLabelAuth.getAccessToken().then(arguments[0])");
    assert.match(access, /^at-/);

    const [kept] = service.liveRefreshTokens();
    const search = await waitFor("the keyring item", async () => {
      const r = await sh("secret-tool", ["search", ...ATTRS], ctx.env);
      return r.stdout.includes("secret = ") && r;
    });
    assert.match(search.stdout, /^label = Tovik Label sign-in$/m);
    assert.ok(search.stdout.includes(`secret = {"refresh_token":"${kept}"}\n`), search.stdout);
    await s.end();
    s = null;

    service.log.length = 0;
    s = await Session.start(ctx);
    p = await expectSignedIn(s, service, "the restore after a restart");
    assert.equal(p.user, "Signed in as owner@example.com");
    assert.deepEqual(
      service.log.filter((e) => e.route !== "preflight").map((e) => [e.route, e.body]),
      [["refresh", `{"refresh_token":"${kept}"}`], ["role", ""]],
    );
    const rotated = service.liveRefreshTokens().at(-1);
    const after = await waitFor("the rotated token in the keyring", async () => {
      const r = await sh("secret-tool", ["lookup", ...ATTRS], ctx.env);
      return r.stdout.includes(rotated) && r.stdout;
    });
    assert.equal(after, `{"refresh_token":"${rotated}"}`);

    await s.execute(`document.getElementById("tovik-signout").click();`);
    await waitFor("the sign-out", async () => (await panel(s)).status === "Signed out.");
    await waitFor("the keyring item to go", async () => (await sh("secret-tool", ["lookup", ...ATTRS], ctx.env)).code !== 0);

    // Sign-out the moment the sign-in shows, while its keyring store is still on its way: the
    // keyring ends up empty all the same.
    await s.execute(`new MutationObserver((_, observer) => {
        if (document.getElementById("tovik-signedin").hidden) return;
        observer.disconnect();
        document.getElementById("tovik-signout").click();
      }).observe(document.getElementById("tovik-signedin"), { attributes: true });`);
    await signIn(s, "owner@example.com", "pw 1");
    await waitFor("the quick sign-out", async () => (await panel(s)).status === "Signed out.");
    await sleep(500);
    assert.notEqual((await sh("secret-tool", ["lookup", ...ATTRS], ctx.env)).code, 0);
    await s.end();
    s = null;

    // Nothing of the session in any file of the program's folders (the keyring's own file is encrypted).
    const secrets = [...new Set([kept, rotated, access, "pw 1", ...service.liveRefreshTokens()])];
    for (const file of filesUnder(ctx.home)) {
      const bytes = readFileSync(file);
      for (const secret of secrets) {
        for (const encoding of ["utf8", "utf16le"]) {
          assert.equal(bytes.includes(Buffer.from(secret, encoding)), false, `${file} holds a secret (${encoding})`);
        }
      }
    }

    service.log.length = 0;
    s = await Session.start(ctx);
    await sleep(1500);
    p = await panel(s);
    assert.deepEqual([p.form, p.block, p.status, p.advanced], [true, false, "", "hidden"]);
    assert.deepEqual(service.log, []);
  } finally {
    await s?.end();
    await service.close();
    keyring.stop();
  }
});

test("without a session bus the sign-in lasts for this run only and says so; the portal link opens outside", async () => {
  const ctx = freshHome();
  ctx.env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${join(ctx.home, "no-bus")}`;
  const opened = installFakeUrlHandler(ctx);
  const service = await startService();
  service.addUser({ email: "seller@example.com", password: "pw", id: "u-seller", role: "owner" });
  let s;
  try {
    s = await Session.start(ctx);
    const portal = await s.execute(`return document.getElementById("tovik-portal").href`);
    assert.match(portal, /^https:\/\//);
    const link = await s.cmd("POST", "/element", { using: "css selector", value: "#tovik-portal" });
    await s.cmd("POST", `/element/${Object.values(link)[0]}/click`, {});
    await waitFor("the portal in the default browser", () => existsSync(opened) && readFileSync(opened, "utf8") === `${portal}\n`);
    assert.equal(await s.cmd("GET", "/url"), "tovik://app/index.html");
    await signIn(s, "seller@example.com", "pw");
    await expectSignedIn(s, service, "the sign-in");
    await waitFor("the notice", async () =>
      (await panel(s)).status === "Signed in for this session only: no system keyring is available.");
    const stored = await s.execute("return JSON.stringify(Object.entries(localStorage))");
    for (const secret of service.liveRefreshTokens()) assert.equal(stored.includes(secret), false);
    await s.end();
    s = null;

    service.log.length = 0;
    s = await Session.start(ctx);
    await sleep(1500);
    const p = await panel(s);
    assert.deepEqual([p.form, p.block, p.status], [true, false, ""]);
    assert.deepEqual(service.log, []);
  } finally {
    await s?.end();
    await service.close();
  }
});
