// The order bridge inside the real program: a paired post reaches the page as an event and
// through the drain, and an acknowledgement survives a restart.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { Session, freshHome, waitFor, postToBridge } from "./harness.mjs";

const ORIGIN = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

const post = (path, key, body) => postToBridge(path, key, body, ORIGIN);

test("a paired extension's order reaches the page and its acknowledgement is kept", async () => {
  const ctx = freshHome();
  let s = await Session.start(ctx);
  const order = { orderId: "12345678", buyer: "Ann \"A\" <b>", item: "Mug ☕", type: "sale", createdAt: 1700000000000 };
  try {
    // The page's own intake would drain and acknowledge the order first; these checks talk to the bridge alone.
    await waitFor("the page's queue", async () => (await s.execute("return !!window.tovikNativeQueue")) === true);
    await s.cmd("POST", "/url", { url: "tovik://app/no-page" });
    const key = await s.call("get_pairing_key");
    assert.equal(key.ok, true);
    assert.match(key.value, /^[0-9a-f]{64}$/);
    assert.equal(readFileSync(join(ctx.home, ".quorvane-software", "pairing-key"), "utf8").trim(), key.value);
    assert.deepEqual(await s.call("chrome_pairing_verified"), { ok: true, value: false });

    assert.match(await post("/pairing", "0".repeat(64)), /^HTTP\/1\.1 401 /);
    assert.match(await post("/pairing", key.value), /^HTTP\/1\.1 200 /);
    assert.deepEqual(await s.call("chrome_pairing_verified"), { ok: true, value: true });

    await s.executeAsync(`const done = arguments[0];
      window.__events = [];
      window.tovikNative.on("tovik-label-real-orders-ready", (e) => window.__events.push(e)).then(() => done(true));`);
    const reply = await post("/real-orders", key.value, { format: "qvw-real-orders-v1", orders: [order] });
    assert.match(reply, /^HTTP\/1\.1 200 /);
    assert.ok(reply.includes("Orders durably accepted; awaiting desktop acknowledgement"), reply);
    const events = await waitFor("the real-orders event", async () => {
      const e = await s.execute("return window.__events");
      return e.length ? e : null;
    });
    assert.deepEqual(events, [{ event: "tovik-label-real-orders-ready", payload: null }]);

    assert.deepEqual(await s.call("drain_real_orders", new Uint8Array([1])), { ok: true, value: [order] });
    assert.deepEqual(await s.call("drain_simulated_orders"), { ok: true, value: [] });
    assert.deepEqual(await s.call("acknowledge_real_orders", { ids: ["12345678", "99999999"] }), { ok: true, value: 1 });
    // The same order posted again is already acknowledged: nothing new, no event.
    assert.match(await post("/real-orders", key.value, { format: "qvw-real-orders-v1", orders: [order] }), /^HTTP\/1\.1 200 /);
  } finally {
    await s.end();
  }
  s = await Session.start(ctx);
  try {
    assert.deepEqual(await s.call("drain_real_orders"), { ok: true, value: [] });
    assert.deepEqual(await s.call("chrome_pairing_verified"), { ok: true, value: false });
  } finally {
    await s.end();
  }
});
