import assert from "node:assert/strict";
import test from "node:test";

import { createAccountApi } from "../../../web/src/account/account-api.js";
import { createKeptSession, takeLegacyKept } from "../../../web/src/account/kept-session.js";
import {
  TEXTS,
  accountApiAllowed,
  expiryOf,
  isOwner,
  keptRefreshToken,
  keptText,
  parseBody,
  replyErrorMessage,
  roleReadPath,
  tokenDue,
  userLine,
} from "../../../web/src/account/account-rules.js";

test("only https base addresses, or plain http to 127.0.0.1 with a port, are used", () => {
  const allowed = ["https://abc.supabase.co", "https://account.tovik-label.invalid", "http://127.0.0.1:54399", "https://h:8443"];
  const refused = [
    "http://abc.supabase.co", "https://abc.supabase.co/", "https://abc.supabase.co/auth", "http://localhost:54399",
    "http://127.0.0.1", "http://127.0.0.1:5/", "ftp://x", "", "https://", "https://a b", "https://user@host",
    "http://127.0.0.1.evil.example:80", undefined,
  ];
  for (const a of allowed) assert.equal(accountApiAllowed(a), true, a);
  for (const r of refused) assert.equal(accountApiAllowed(r), false, String(r));
});

test("a refused base address fails every request without sending anything", async () => {
  const sent = [];
  const api = createAccountApi({ fetch: (...a) => sent.push(a), api: "http://account.example.invalid", key: "k" });
  await assert.rejects(api.token("password", { email: "a", password: "b" }), { message: TEXTS.insecureApi });
  await assert.rejects(api.get("/rest/v1/platform_roles", "t"), { message: TEXTS.insecureApi });
  assert.deepEqual(sent, []);
});

test("reply bodies and error messages", () => {
  assert.deepEqual(parseBody("not json"), {});
  assert.deepEqual(parseBody(""), {});
  assert.deepEqual(parseBody("[1]"), [1]);
  const cases = [
    [400, { msg: "Invalid login credentials", message: "m" }, "Invalid login credentials"],
    [400, { error: "invalid_grant", error_description: "Invalid Refresh Token" }, "Invalid Refresh Token"],
    [401, { message: "Invalid API key" }, "Invalid API key"],
    [400, { error: "e" }, "e"],
    [400, { msg: "", message: "m" }, "m"],
    [400, { msg: 5, error: "e" }, "e"],
    [500, {}, "Request failed: 500"],
    [429, [], "Request failed: 429"],
    [404, null, "Request failed: 404"],
  ];
  for (const [status, body, text] of cases) assert.equal(replyErrorMessage(status, body), text, JSON.stringify(body));
});

test("a token reply without an access token is a failed request", async () => {
  const reply = (status, text) => async () => ({ status, text: async () => text });
  for (const text of ["", "{}", '{"access_token":""}', "[]", '{"refresh_token":"r"}']) {
    const api = createAccountApi({ fetch: reply(200, text), api: "https://h", key: "k" });
    await assert.rejects(api.token("password", {}), { message: "Request failed: 200" }, text);
  }
  const ok = createAccountApi({ fetch: reply(200, '{"access_token":"a"}'), api: "https://h", key: "k" });
  assert.deepEqual(await ok.token("password", {}), { access_token: "a" });
});

test("expiry, the 120 s margin and the expires_in fallback", () => {
  assert.equal(expiryOf({ expires_at: 1000, expires_in: 5, _received_at: 1 }), 1000);
  assert.equal(expiryOf({ expires_at: 0, expires_in: 60, _received_at: 900 }), 960);
  assert.equal(expiryOf({ expires_in: 60, _received_at: 900 }), 960);
  assert.equal(expiryOf({ expires_in: 0, _received_at: 900 }), null);
  assert.equal(expiryOf({}), null);
  const s = { expires_at: 1000 };
  assert.equal(tokenDue(s, 879), false);
  assert.equal(tokenDue(s, 879.999), false);
  assert.equal(tokenDue(s, 880), true);
  assert.equal(tokenDue(s, 2000), true);
  assert.equal(tokenDue({}, 0), true);
});

test("the owner role is exactly 'owner' in the first row of an array", () => {
  assert.equal(isOwner([{ role: "owner" }]), true);
  assert.equal(isOwner([{ role: "owner" }, { role: "seller" }]), true);
  for (const r of [[], [{ role: "Owner" }], [{ role: "owner " }], { role: "owner" }, [null], ["owner"], {}, null]) {
    assert.equal(isOwner(r), false, JSON.stringify(r));
  }
});

test("role path, user line and the kept text", () => {
  assert.equal(roleReadPath("u 1/x&y"), "/rest/v1/platform_roles?select=role&user_id=eq.u%201%2Fx%26y&limit=1");
  assert.equal(userLine({ user: { email: "a@b.c" } }), "Signed in as a@b.c");
  assert.equal(userLine({ user: {} }), "Signed in as seller");
  assert.equal(userLine({}), "Signed in as seller");
  assert.equal(keptText('r"1'), '{"refresh_token":"r\\"1"}');
  assert.equal(keptRefreshToken('{"refresh_token":"r"}'), "r");
  assert.equal(keptRefreshToken('{"refresh_token":""}'), null);
  assert.equal(keptRefreshToken("null"), null);
  assert.equal(keptRefreshToken("{}"), null);
  assert.throws(() => keptRefreshToken("{nope"));
});

test("the old local-storage value is taken out once, and refused storage reads as nothing", () => {
  const items = new Map([["tovik-label-desktop-session-v1", '{"refresh_token":"r"}'], ["other", "x"]]);
  const storage = {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    removeItem: (k) => items.delete(k),
  };
  assert.equal(takeLegacyKept(() => storage, "tovik-label-desktop-session-v1"), '{"refresh_token":"r"}');
  assert.deepEqual([...items.keys()], ["other"]);
  assert.equal(takeLegacyKept(() => storage, "tovik-label-desktop-session-v1"), null);
  assert.equal(takeLegacyKept(() => { throw new Error("SecurityError"); }, "k"), null);
  const stuck = { getItem: () => "v", removeItem: () => { throw new Error("refused"); } };
  assert.equal(takeLegacyKept(() => stuck, "k"), "v");
});

test("the kept-session commands, and their failure without the command bridge", async () => {
  const calls = [];
  const native = { call: async (command, args) => (calls.push([command, args]), command === "kept_session_load" ? 7 : null) };
  const kept = createKeptSession(() => native);
  assert.equal(await kept.load(), null); // only text counts as kept
  assert.equal(await kept.store('{"refresh_token":"r"}'), undefined);
  await kept.clear();
  assert.deepEqual(calls, [["kept_session_load", undefined], ["kept_session_store", { value: '{"refresh_token":"r"}' }], ["kept_session_clear", undefined]]);
  for (const api of [undefined, {}, { call: "x" }]) {
    await assert.rejects(createKeptSession(() => api).load(), (e) => e === "Native command bridge unavailable");
  }
  const throwing = createKeptSession(() => ({ call: () => { throw "sync failure"; } }));
  await assert.rejects(throwing.store("v"), (e) => e === "sync failure");
});
