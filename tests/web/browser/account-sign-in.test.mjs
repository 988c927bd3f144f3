// Sign-in, the role gate and sign-out against the local account service stand-in.
import assert from "node:assert/strict";
import { after, before, beforeEach, test } from "node:test";

import {
  KEY, PORTAL, openAccountPage, panel, settled, signIn, sleep, storageDump, token, useAccountSuite,
} from "./account-support.mjs";

const suite = useAccountSuite({ before, after, beforeEach });

test("sign-in sends the exact requests, shows the seller and the owner's section closed, keeps only the refresh token", async (t) => {
  const { service } = suite;
  service.addUser({ email: "owner@example.com", password: " pass word ", id: "u 1/ä&x", role: "owner" });
  const { context, page, keyring, errors } = await openAccountPage(suite);
  t.after(() => context.close());

  const start = await panel(page);
  assert.deepEqual(
    { form: start.form, block: start.block, status: start.status, advanced: start.advanced },
    { form: true, block: false, status: "", advanced: "hidden" },
  );
  const link = await page.$eval("#tovik-portal", (a) => ({ href: a.href, target: a.target, rel: a.rel, text: a.textContent }));
  assert.deepEqual(link, { href: PORTAL, target: "_blank", rel: "noopener noreferrer", text: "Manage account online" });

  await signIn(page, "  owner@example.com ", " pass word ");
  const shown = await panel(page);
  assert.deepEqual(shown, {
    form: false, block: true, user: "Signed in as owner@example.com", status: "", password: "",
    email: "owner@example.com", signinDisabled: false, advanced: "shown",
  });

  const grant = service.requests("password");
  assert.equal(grant.length, 1);
  assert.equal(grant[0].url, "/auth/v1/token?grant_type=password");
  assert.equal(grant[0].body, '{"email":"owner@example.com","password":" pass word "}');
  assert.equal(grant[0].headers.apikey, KEY);
  assert.equal(grant[0].headers["content-type"], "application/json");
  assert.equal(grant[0].headers.authorization, undefined);
  assert.match(grant[0].origin, /^http:\/\/127\.0\.0\.1:\d+$/);
  const [role] = service.requests("role");
  assert.equal(role.url, "/rest/v1/platform_roles?select=role&user_id=eq.u%201%2F%C3%A4%26x&limit=1");
  assert.equal(role.headers.apikey, KEY);
  assert.equal(role.headers["content-type"], "application/json");
  assert.match(role.headers.authorization, /^Bearer at-/);
  // The browser asked first, as it does for a cross-origin call with these headers.
  assert.ok(service.log.some((e) => e.route === "preflight"));

  const [live] = service.liveRefreshTokens();
  assert.equal(keyring.value, JSON.stringify({ refresh_token: live }));
  assert.deepEqual(keyring.ops.filter((o) => o !== "load"), [`store {"refresh_token":"${live}"}`]);
  const access = (await token(page)).token;
  assert.match(access, /^at-/);
  const stored = await storageDump(page);
  for (const secret of [access, live, "owner@example.com", " pass word "]) {
    assert.equal(stored.includes(secret), false, `local storage holds ${secret}`);
  }
  assert.deepEqual(errors, []);
});

test("one press, Enter in either field or a submit sends one grant; empty fields send nothing; show password", async (t) => {
  const { service } = suite;
  service.addUser({ email: "enter@example.com", password: "pw", id: "u-enter", role: "seller" });
  const { context, page } = await openAccountPage(suite);
  t.after(() => context.close());

  for (const [email, password] of [["", "pw"], ["enter@example.com", ""], ["   ", "pw"]]) {
    await page.fill("#tovik-email", email);
    await page.fill("#tovik-password", password);
    await page.click("#tovik-signin");
    assert.equal((await panel(page)).status, "Enter your email and password.");
  }
  assert.equal(service.requests("password").length, 0);

  await page.check("#tovik-show-password");
  assert.equal(await page.getAttribute("#tovik-password", "type"), "text");
  await page.uncheck("#tovik-show-password");
  assert.equal(await page.getAttribute("#tovik-password", "type"), "password");

  const ways = {
    "Enter in the e-mail field": () => page.press("#tovik-email", "Enter"),
    "Enter in the password field": () => page.press("#tovik-password", "Enter"),
    "a submit of the form": () => page.evaluate(() => document.getElementById("tovik-login").requestSubmit()),
    "a click": () => page.click("#tovik-signin"),
  };
  for (const [way, act] of Object.entries(ways)) {
    service.log.length = 0;
    await page.evaluate(() => {
      document.getElementById("tovik-login").hidden = false;
    });
    await page.fill("#tovik-email", "enter@example.com");
    await page.fill("#tovik-password", "pw");
    await act();
    await settled(page);
    await page.waitForFunction(() => !document.getElementById("tovik-signedin").hidden);
    await sleep(100);
    assert.equal(service.requests("password").length, 1, way);
    assert.equal(page.url(), suite.server.url, `${way} navigated`);
    await page.click("#tovik-signout");
  }
});

test("each failure shows its text, keeps the fields and leaves the state as it was", async (t) => {
  const { service } = suite;
  service.addUser({ email: "fail@example.com", password: "right", id: "u-fail", role: null });
  const { context, page } = await openAccountPage(suite);
  t.after(() => context.close());
  // The engine's own text for a request that gets no reply.
  const networkText = await page.evaluate(() =>
    fetch("http://127.0.0.1:9/").then(() => "reached", (e) => e.message),
  );
  const cases = [
    ["a wrong password", null, "Invalid login credentials"],
    ["the older error form", { status: 400, raw: '{"error":"invalid_grant","error_description":"Bad grant"}' }, "Bad grant"],
    ["a bad key", { status: 401, raw: '{"message":"Invalid API key"}' }, "Invalid API key"],
    ["only error", { status: 400, raw: '{"error":"only_error"}' }, "only_error"],
    ["an empty msg", { status: 400, raw: '{"msg":"","message":"from message"}' }, "from message"],
    ["an empty body", { status: 500, raw: "" }, "Request failed: 500"],
    ["a body that is not JSON", { status: 429, raw: "<html>slow down</html>" }, "Request failed: 429"],
    ["a success without a token", { status: 200, raw: "not json" }, "Request failed: 200"],
    ["no network", { down: true }, networkText],
  ];
  for (const [name, forced, text] of cases) {
    service.down = !!forced?.down;
    if (forced && !forced.down) service.forceNext("password", forced);
    await page.fill("#tovik-email", "fail@example.com");
    await page.fill("#tovik-password", forced ? "right" : "wrong");
    await page.click("#tovik-signin");
    await settled(page);
    const p = await panel(page);
    assert.deepEqual(
      { status: p.status, form: p.form, block: p.block, email: p.email, password: p.password, advanced: p.advanced },
      { status: text, form: true, block: false, email: "fail@example.com", password: forced ? "right" : "wrong", advanced: "hidden" },
      name,
    );
    assert.equal((await token(page)).token, null, name);
  }
  service.down = false;
  // Outside text goes in as text.
  service.forceNext("password", { status: 400, raw: '{"msg":"<img src=x onerror=\\"window.injected=1\\">"}' });
  await page.click("#tovik-signin");
  await settled(page);
  assert.equal(await page.evaluate(() => document.getElementById("tovik-auth-status").children.length), 0);
  assert.equal(await page.evaluate(() => window.injected), undefined);
  assert.equal(service.requests("role").length, 0);
});

test("the advanced section shows only for the role 'owner', and only for the session still signed in", async (t) => {
  const { service } = suite;
  const { context, page } = await openAccountPage(suite);
  t.after(() => context.close());
  const roles = [
    ["owner", "owner", "shown"],
    ["Owner", "Owner", "hidden"],
    ["seller", "seller", "hidden"],
    ["no row", null, "hidden"],
  ];
  for (const [name, role, expected] of roles) {
    service.addUser({ email: `${name.replace(" ", "-")}@example.com`, password: "pw", id: `id-${name}`, role });
    await signIn(page, `${name.replace(" ", "-")}@example.com`, "pw");
    assert.equal((await panel(page)).advanced, expected, name);
    await page.click("#tovik-signout");
    assert.equal((await panel(page)).advanced, "hidden", `${name} signed out`);
  }
  const failures = [
    ["not an array", { status: 200, raw: '{"role":"owner"}' }],
    ["refused", { status: 401, raw: '{"message":"JWT expired"}' }],
  ];
  for (const [name, forced] of failures) {
    service.forceNext("role", forced);
    await signIn(page, "owner@example.com", "pw");
    const p = await panel(page);
    assert.deepEqual([p.advanced, p.block, p.status], ["hidden", true, ""], name);
    await page.click("#tovik-signout");
  }

  // The owner is shown the section open; a new sign-in closes and hides it again before its own read.
  await signIn(page, "owner@example.com", "pw");
  await page.evaluate(() => {
    document.querySelector(".advanced-tools").open = true;
  });
  await page.click("#tovik-signout");
  assert.equal((await panel(page)).advanced, "hidden");
  await signIn(page, "seller@example.com", "pw");
  assert.equal((await panel(page)).advanced, "hidden");
  await page.click("#tovik-signout");

  // A role reply that arrives after sign-out is dropped.
  const gate = service.hold("role");
  await page.fill("#tovik-email", "owner@example.com");
  await page.fill("#tovik-password", "pw");
  await page.click("#tovik-signin");
  await gate.arrived;
  assert.equal((await panel(page)).signinDisabled, true);
  await page.click("#tovik-signout");
  gate.release();
  await settled(page);
  await sleep(100);
  const p = await panel(page);
  assert.deepEqual([p.advanced, p.form, p.status], ["hidden", true, "Signed out."]);
});

test("sign-out: the event comes first, nothing is sent, the keyring is cleared, the e-mail stays", async (t) => {
  const { service } = suite;
  service.addUser({ email: "out@example.com", password: "pw", id: "u-out", role: "owner" });
  const { context, page, keyring } = await openAccountPage(suite);
  t.after(() => context.close());
  await signIn(page, "out@example.com", "pw");
  const before = (await token(page)).token;
  assert.ok(before);
  await page.evaluate(() => {
    window.seen = [];
    window.addEventListener("tovik-label-signed-out", (e) => {
      window.tovikLabelAuth.getAccessToken().then((t) => window.seen.push(["token during event", t]));
      window.seen.push([e.constructor.name, e.detail ?? null, !document.getElementById("tovik-signedin").hidden]);
    });
  });
  service.log.length = 0;
  keyring.ops.length = 0;
  await page.click("#tovik-signout");
  await sleep(100);
  const seen = await page.evaluate(() => window.seen);
  // Dispatched before the session is dropped: the block still shows and a token is still at hand.
  assert.deepEqual(seen, [["Event", null, true], ["token during event", before]]);
  const p = await panel(page);
  assert.deepEqual(
    [p.form, p.block, p.status, p.email, p.password, p.advanced, p.user],
    [true, false, "Signed out.", "out@example.com", "", "hidden", "Signed in as out@example.com"],
  );
  assert.deepEqual(service.log, []);
  assert.deepEqual(keyring.ops, ["clear"]);
  assert.equal(keyring.value, null);
  assert.equal((await token(page)).token, null);
});
