// The session over time: access tokens and their refresh, the restore at start from the kept
// session, the move from the old local-storage key, and life without a keyring.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";

import {
  KEY, NO_KEYRING, STORE, memoryKeyring, openAccountPage, panel, signIn, sleep, storageDump, token, useAccountSuite,
} from "./account-support.mjs";

const suite = useAccountSuite({ before, after, beforeEach });
const T0 = Date.UTC(2026, 11, 28, 12, 0, 0);

// Fixes the page's clock and the stand-in's at the same second.
async function setNow(page, ms) {
  suite.service.now = () => ms / 1000;
  await page.clock.setFixedTime(ms);
}

async function openAt(ms, options) {
  const opened = await openAccountPage(suite, {
    ...options,
    before: async (page) => {
      await setNow(page, ms);
      await page.addInitScript(() => {
        window.__events = [];
        window.addEventListener("tovik-label-signed-out", () => window.__events.push("signed-out"));
      });
    },
  });
  return opened;
}

// A refresh token minted the way a sign-in in an earlier run would have left one.
async function keptFor(email, password) {
  const r = await fetch(`${suite.service.url}/auth/v1/token?grant_type=password`, {
    method: "POST",
    headers: { apikey: KEY, "Content-Type": "application/json" },
    body: JSON.stringify({ email, password }),
  });
  const body = await r.json();
  return JSON.stringify({ refresh_token: body.refresh_token });
}

const callers = (page, n) =>
  page.evaluate(
    (count) =>
      Promise.all(
        Array.from({ length: count }, () =>
          window.tovikLabelAuth.getAccessToken().then((t) => ({ token: t }), (e) => ({ error: e.message })),
        ),
      ),
    n,
  );

async function waitForRequests(route, count) {
  const end = Date.now() + 5000;
  while (suite.service.requests(route).length < count && Date.now() < end) await sleep(20);
  return suite.service.requests(route);
}

test("getAccessToken: null when signed out, unchanged at 121 s, one shared refresh at 120 s, and the expires_in fallback", async (t) => {
  const { service } = suite;
  service.addUser({ email: "tok@example.com", password: "pw", id: "u-tok", role: "owner" });
  const { context, page, keyring } = await openAt(T0);
  t.after(() => context.close());

  assert.deepEqual(await token(page), { token: null });
  assert.deepEqual(service.log.filter((e) => e.route !== "preflight"), []);

  await signIn(page, "tok@example.com", "pw");
  const first = (await token(page)).token;
  await setNow(page, T0 + (3600 - 121) * 1000);
  assert.deepEqual(await callers(page, 2), [{ token: first }, { token: first }]);
  assert.equal(service.requests("refresh").length, 0);

  await setNow(page, T0 + (3600 - 120) * 1000);
  const gate = service.hold("refresh");
  const pending = callers(page, 3);
  await gate.arrived;
  await sleep(100);
  gate.release();
  const results = await pending;
  const refreshed = results[0].token;
  assert.notEqual(refreshed, first);
  assert.deepEqual(results, [{ token: refreshed }, { token: refreshed }, { token: refreshed }]);
  const refreshes = service.requests("refresh");
  assert.equal(refreshes.length, 1);
  assert.equal(refreshes[0].url, "/auth/v1/token?grant_type=refresh_token");
  assert.equal(refreshes[0].headers.apikey, KEY);
  assert.equal(refreshes[0].headers.authorization, undefined);
  const [live] = service.liveRefreshTokens().slice(-1);
  assert.equal(keyring.value, `{"refresh_token":"${live}"}`);
  // A refresh does not read the role again, and the panel does not change.
  assert.equal(service.requests("role").length, 1);
  assert.equal((await panel(page)).advanced, "shown");
  assert.deepEqual(await token(page), { token: refreshed });
  assert.equal(service.requests("refresh").length, 1);

  // Without expires_at the token lives expires_in seconds from its arrival.
  await page.click("#tovik-signout");
  service.omitExpiresAt = true;
  await setNow(page, T0 + 10_000_500);
  await signIn(page, "tok@example.com", "pw");
  const viaIn = (await token(page)).token;
  await setNow(page, T0 + (10_000 + 3600 - 121) * 1000);
  assert.deepEqual(await token(page), { token: viaIn });
  assert.equal(service.requests("refresh").length, 1);
  await setNow(page, T0 + (10_000 + 3600 - 120) * 1000);
  assert.notEqual((await token(page)).token, viaIn);
  assert.equal(service.requests("refresh").length, 2);

  // With neither field every call refreshes (each with the token the last one kept).
  await page.click("#tovik-signout");
  service.omitExpiresIn = true;
  await signIn(page, "tok@example.com", "pw");
  const a = (await token(page)).token;
  const b = (await token(page)).token;
  assert.ok(a && b && a !== b);
  assert.equal(service.requests("refresh").length, 4);
});

test("a failed refresh gives every waiting caller the same error and changes nothing; the next call retries", async (t) => {
  const { service } = suite;
  service.addUser({ email: "fr@example.com", password: "pw", id: "u-fr", role: null });
  const { context, page, keyring } = await openAt(T0);
  t.after(() => context.close());
  await signIn(page, "fr@example.com", "pw");
  const kept = keyring.value;
  await setNow(page, T0 + 3600 * 1000);

  const gate = service.hold("refresh");
  service.forceNext("refresh", { status: 400, raw: '{"code":400,"msg":"Invalid Refresh Token: Already Used"}' });
  const pending = callers(page, 2);
  await gate.arrived;
  gate.release();
  assert.deepEqual(await pending, [
    { error: "Invalid Refresh Token: Already Used" },
    { error: "Invalid Refresh Token: Already Used" },
  ]);
  const p = await panel(page);
  assert.deepEqual([p.block, p.user, p.status], [true, "Signed in as fr@example.com", ""]);
  assert.equal(keyring.value, kept);

  service.down = true;
  const down = await token(page);
  assert.ok(down.error && down.error.length > 0);
  service.down = false;
  const retried = await token(page);
  assert.match(retried.token, /^at-/);
  assert.notEqual(keyring.value, kept);
});

test("a session without a refresh token, and no kept one, expires with its own message", async (t) => {
  const { service } = suite;
  service.addUser({ email: "nort@example.com", password: "pw", id: "u-nort", role: null });
  const { context, page, keyring } = await openAt(T0);
  t.after(() => context.close());
  service.omitRefreshToken = true;
  await signIn(page, "nort@example.com", "pw");
  assert.deepEqual(keyring.ops, ["load"]);
  await setNow(page, T0 + 3600 * 1000);
  assert.deepEqual(await callers(page, 2), [
    { error: "Session expired. Please sign in again." },
    { error: "Session expired. Please sign in again." },
  ]);
  assert.equal((await panel(page)).block, true);
  assert.equal(service.requests("refresh").length, 0);
});

test("a refresh reply that comes after a sign-out or a new sign-in is dropped", async (t) => {
  const { service } = suite;
  service.addUser({ email: "late@example.com", password: "pw", id: "u-late", role: null });
  const { context, page, keyring } = await openAt(T0);
  t.after(() => context.close());
  await signIn(page, "late@example.com", "pw");
  await setNow(page, T0 + 3600 * 1000);

  let gate = service.hold("refresh");
  let pending = token(page);
  await gate.arrived;
  await page.click("#tovik-signout");
  keyring.ops.length = 0;
  gate.release();
  assert.deepEqual(await pending, { token: null });
  await sleep(100);
  assert.deepEqual(keyring.ops, []);
  assert.equal(keyring.value, null);
  assert.equal((await panel(page)).form, true);

  await signIn(page, "late@example.com", "pw");
  await setNow(page, T0 + 2 * 3600 * 1000);
  gate = service.hold("refresh");
  pending = token(page);
  await gate.arrived;
  await page.click("#tovik-signout");
  await signIn(page, "late@example.com", "pw");
  const fresh = await page.evaluate(() => window.tovikLabelAuth.getAccessToken());
  keyring.ops.length = 0;
  gate.release();
  assert.deepEqual(await pending, { token: fresh });
  await sleep(100);
  assert.deepEqual(keyring.ops, []);
});

test("restore at start from the kept session", async (t) => {
  const { service } = suite;
  service.addUser({ email: "back@example.com", password: "pw", id: "u-back", role: "owner" });
  const cases = [
    ["nothing kept", () => null, "form"],
    ["a kept session", () => keptFor("back@example.com", "pw"), "signed in"],
    ["a kept token the service rejects", () => '{"refresh_token":"rt-unknown"}', "again"],
    ["a kept text that is not JSON", () => "{not json", "again"],
    ["a kept text without a token", () => '{"access_token":"x"}', "form"],
    ["no network", () => keptFor("back@example.com", "pw"), "again"],
  ];
  for (const [name, value, outcome] of cases) {
    const keyring = memoryKeyring(await value());
    service.reset();
    service.down = name === "no network";
    const { context, page } = await openAt(T0, { keyring });
    t.after(() => context.close());
    await page.waitForFunction(() => window.tovikLabelAuth);
    if (outcome === "signed in") {
      await page.waitForFunction(() => !document.querySelector(".advanced-tools").hidden);
    } else {
      await sleep(300);
    }
    service.down = false;
    const p = await panel(page);
    const events = await page.evaluate(() => window.__events);
    const sent = service.log.filter((e) => e.route !== "preflight").map((e) => e.route);
    if (outcome === "signed in") {
      assert.deepEqual([p.block, p.user, p.status, p.advanced], [true, "Signed in as back@example.com", "", "shown"], name);
      assert.deepEqual(sent, ["refresh", "role"], name);
      assert.equal(keyring.value, `{"refresh_token":"${service.liveRefreshTokens().slice(-1)[0]}"}`, name);
    } else if (outcome === "again") {
      assert.deepEqual([p.form, p.block, p.status, p.advanced], [true, false, "Please sign in again.", "hidden"], name);
      assert.deepEqual(events, ["signed-out"], name);
      assert.equal(keyring.value, null, name);
      assert.equal(keyring.ops.at(-1), "clear", name);
      if (name.includes("not JSON")) assert.deepEqual(sent, [], name);
    } else {
      assert.deepEqual([p.form, p.block, p.status], [true, false, ""], name);
      assert.deepEqual(sent, [], name);
      assert.deepEqual(events, [], name);
    }
    assert.deepEqual(keyring.ops.slice(0, 1), ["load"], name);
  }
});

test("while the restore runs nobody is signed in; a sign-in meanwhile survives the restore's failure", async (t) => {
  const { service } = suite;
  service.addUser({ email: "race@example.com", password: "pw", id: "u-race", role: "owner" });
  const keyring = memoryKeyring('{"refresh_token":"rt-stale"}');
  const gate = service.hold("refresh");
  const { context, page } = await openAt(T0, { keyring });
  t.after(() => context.close());
  await gate.arrived;
  assert.deepEqual(await token(page), { token: null });
  assert.equal((await panel(page)).form, true);

  await signIn(page, "race@example.com", "pw");
  const mine = (await token(page)).token;
  const keptNow = keyring.value;
  gate.release();
  await waitForRequests("refresh", 1);
  await sleep(200);
  const p = await panel(page);
  assert.deepEqual([p.block, p.status, p.advanced], [true, "", "shown"]);
  assert.deepEqual(await token(page), { token: mine });
  assert.equal(keyring.value, keptNow);
  assert.deepEqual(await page.evaluate(() => window.__events), []);
});

test("a sign-in made while the keyring is still being read is kept; the older kept session is not restored", async (t) => {
  const { service } = suite;
  service.addUser({ email: "earlier@example.com", password: "pw", id: "u-earlier", role: "owner" });
  service.addUser({ email: "now@example.com", password: "pw", id: "u-now", role: null });
  const keyring = memoryKeyring(await keptFor("earlier@example.com", "pw"));
  service.reset();
  let release;
  keyring.loadGate = new Promise((r) => (release = r));
  const { context, page } = await openAt(T0, { keyring });
  t.after(() => context.close());
  await signIn(page, "now@example.com", "pw");
  const mine = keyring.value;
  release();
  await sleep(300);
  const p = await panel(page);
  assert.deepEqual([p.user, p.advanced], ["Signed in as now@example.com", "hidden"]);
  assert.equal(service.requests("refresh").length, 0);
  assert.equal(keyring.value, mine);

  // Signed in and out again while the keyring is read: the older session does not come back either.
  const second = memoryKeyring(await keptFor("earlier@example.com", "pw"));
  service.reset();
  second.loadGate = new Promise((r) => (release = r));
  const again = await openAt(T0, { keyring: second });
  t.after(() => again.context.close());
  await signIn(again.page, "now@example.com", "pw");
  await again.page.click("#tovik-signout");
  release();
  await sleep(300);
  const q = await panel(again.page);
  assert.deepEqual([q.form, q.status], [true, "Signed out."]);
  assert.equal(service.requests("refresh").length, 0);
});

test("sign in, restart: still signed in; sign out, restart: signed out with an empty status", async (t) => {
  const { service } = suite;
  service.addUser({ email: "again@example.com", password: "pw", id: "u-again", role: "owner" });
  const keyring = memoryKeyring();
  const { context, page } = await openAt(T0, { keyring });
  t.after(() => context.close());
  await signIn(page, "again@example.com", "pw");
  await page.reload();
  await page.waitForFunction(() => !document.querySelector(".advanced-tools").hidden);
  assert.equal((await panel(page)).user, "Signed in as again@example.com");
  await page.click("#tovik-signout");
  service.reset();
  await page.reload();
  await sleep(300);
  const p = await panel(page);
  assert.deepEqual([p.form, p.block, p.status, p.advanced], [true, false, "", "hidden"]);
  assert.deepEqual(service.log, []);
});

test("a session under the old local-storage key moves to the keyring once and the key is removed", async (t) => {
  const { service } = suite;
  service.addUser({ email: "old@example.com", password: "pw", id: "u-old", role: null });
  const legacy = await keptFor("old@example.com", "pw");
  const keyring = memoryKeyring();
  const { context, page } = await openAt(T0, { keyring, legacy });
  t.after(() => context.close());
  await page.waitForFunction(() => !document.getElementById("tovik-signedin").hidden);
  await sleep(100);
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), STORE), null);
  const rotated = service.liveRefreshTokens().slice(-1)[0];
  assert.deepEqual(keyring.ops, [`store ${legacy}`, `store {"refresh_token":"${rotated}"}`]);
  assert.equal(service.requests("refresh")[0].body, legacy);

  keyring.ops.length = 0;
  await page.reload();
  await page.waitForFunction(() => !document.getElementById("tovik-signedin").hidden);
  assert.equal(keyring.ops[0], "load");
  assert.equal(await page.evaluate((k) => localStorage.getItem(k), STORE), null);
});

test("without a keyring the session lives in memory only, says so once, and keeps nothing in local storage", async (t) => {
  const { service } = suite;
  service.addUser({ email: "mem@example.com", password: "pw", id: "u-mem", role: null });
  const keyring = memoryKeyring();
  keyring.fail = "No system keyring is available: Cannot autolaunch D-Bus without X11 $DISPLAY";
  const { context, page, errors } = await openAt(T0, { keyring });
  t.after(() => context.close());
  await signIn(page, "mem@example.com", "pw");
  await page.waitForFunction((text) => document.getElementById("tovik-auth-status").textContent === text, NO_KEYRING);
  const first = (await token(page)).token;
  assert.match(first, /^at-/);

  // Refreshes go on from memory, without repeating the notice.
  await page.evaluate(() => {
    document.getElementById("tovik-auth-status").textContent = "";
  });
  await setNow(page, T0 + 3600 * 1000);
  const second = (await token(page)).token;
  assert.ok(second && second !== first);
  await sleep(100);
  assert.equal((await panel(page)).status, "");
  const stored = await storageDump(page);
  for (const secret of [first, second, "mem@example.com", ...service.liveRefreshTokens()]) {
    assert.equal(stored.includes(secret), false);
  }

  await page.reload();
  await sleep(300);
  const p = await panel(page);
  assert.deepEqual([p.form, p.block, p.status], [true, false, ""]);
  assert.deepEqual(errors, []);
});
