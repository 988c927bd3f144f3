// The page's queue and order intake on the real program: orders posted by a paired extension reach the
// queue file before their inbox lets them go, survive a restart, and a queue that cannot be saved
// acknowledges nothing.
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { createQueueNative } from "../web/browser/fakes/queue-native.mjs";
import { Session, freshHome, sleep, waitFor, postToBridge } from "./harness.mjs";

const post = (path, key, body) => postToBridge(path, key, body);

const files = (ctx) => ({
  queue: join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero", "print-queue-v1.json"),
  inbox: join(ctx.home, ".quorvane-software", "real-inbox.json"),
  key: join(ctx.home, ".quorvane-software", "pairing-key"),
});

const readJson = (file) => (existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : null);

async function pairedKey(ctx) {
  const key = readFileSync(files(ctx).key, "utf8").trim();
  assert.match(await post("/pairing", key), /^HTTP\/1\.1 200 /);
  return key;
}

const queueReady = (s) =>
  waitFor("the queue client", async () => (await s.execute("return !!window.tovikNativeQueue && window.tovikNativeQueue.snapshot().healthy")) === true);

const shownRows = (s) =>
  s.execute(`return [...document.querySelectorAll("#sales .queue-item")].map((el) =>
    [el.querySelector("strong").textContent, el.querySelector("small").textContent, el.querySelector(".status").textContent])`);

const order = (orderId, buyer, item) => ({ orderId, buyer, item, type: "sale", createdAt: 1_800_000_000_000 + Number(orderId.slice(-3)) });

test("posted orders appear in the queue, reach the queue file before the inbox lets them go, and survive a restart", async () => {
  const ctx = freshHome();
  const paths = files(ctx);
  let s = await Session.start(ctx);
  let rowsBefore;
  try {
    await queueReady(s);
    const key = await pairedKey(ctx);
    const orders = [order("20000001", "Ann <b>", "Mug ☕"), order("20000002", "Bob", "Cup"), order("20000003", "Cy", "Pin")];
    assert.match(await post("/real-orders", key, { format: "qvw-real-orders-v1", orders }), /^HTTP\/1\.1 200 /);
    const ids = orders.map((o) => o.orderId);
    // Sample the inbox, then the queue file: an acknowledged order must already be in the queue file.
    const end = Date.now() + 15_000;
    let acknowledged = false;
    while (!acknowledged && Date.now() < end) {
      const inbox = readJson(paths.inbox);
      const queue = readJson(paths.queue);
      const inQueue = new Set((queue?.jobs ?? []).map((j) => j.id));
      for (const id of ids) {
        if (inbox.acknowledged.includes(id)) assert.ok(inQueue.has(id), `order ${id} acknowledged before it was in the queue file`);
      }
      acknowledged = ids.every((id) => inbox.acknowledged.includes(id)) && inbox.pending.length === 0;
      if (!acknowledged) await sleep(2);
    }
    assert.ok(acknowledged, "the inbox acknowledged the orders");
    const queue = readJson(paths.queue);
    const saved = queue.jobs.filter((j) => ids.includes(j.id));
    assert.deepEqual(saved.map((j) => [j.id, j.buyer, j.item, j.status, j.source, typeof j.receivedAt]), [
      ["20000003", "Cy", "Pin", "pending", "whatnot-verified-api", "number"],
      ["20000002", "Bob", "Cup", "pending", "whatnot-verified-api", "number"],
      ["20000001", "Ann <b>", "Mug ☕", "pending", "whatnot-verified-api", "number"],
    ]);
    await waitFor("the rows", async () => (await shownRows(s)).length === 7);
    rowsBefore = await shownRows(s);
    assert.deepEqual(rowsBefore.slice(0, 3).map((r) => r[0]), ["Cy", "Bob", "Ann <b>"]);
    assert.equal(await s.execute('return document.getElementById("queue-status").textContent'), "Received 3 NEW verified Whatnot order(s). Manual printing.");
    assert.equal(await s.execute('return document.getElementById("live-orders-count").textContent'), "3");
  } finally {
    await s.end();
  }
  const fileBefore = readFileSync(paths.queue, "utf8");
  s = await Session.start(ctx);
  try {
    await queueReady(s);
    assert.equal(await s.execute('return document.getElementById("queue-status").textContent'), "Native queue ready: 7 saved order(s).");
    assert.deepEqual(await shownRows(s), rowsBefore);
    await sleep(2000); // a few drains: nothing new, nothing saved
    assert.equal(readFileSync(paths.queue, "utf8"), fileBefore);
  } finally {
    await s.end();
  }
});

test("a queue file that cannot be replaced mid-show shows the failed state and acknowledges nothing", async () => {
  const ctx = freshHome();
  const paths = files(ctx);
  const s = await Session.start(ctx);
  try {
    await queueReady(s);
    const key = await pairedKey(ctx);
    const before = readFileSync(paths.queue, "utf8");
    mkdirSync(`${paths.queue.replace(/json$/, "json.tmp")}`); // the temporary file's place is taken
    assert.match(await post("/real-orders", key, { format: "qvw-real-orders-v1", orders: [order("30000001", "Dee", "Hat")] }), /^HTTP\/1\.1 200 /);
    const status = await waitFor("the failed state", async () => {
      const text = await s.execute('return document.getElementById("queue-status").textContent');
      return text.startsWith("QUEUE SAVE FAILED") ? text : null;
    });
    assert.match(status, /^QUEUE SAVE FAILED — printing and inbox acknowledgements blocked: Cannot create temporary queue file: .+ \(os error 17\)$/);
    await sleep(3500); // more drains would come within this time, if any ran
    const inbox = readJson(paths.inbox);
    assert.deepEqual(inbox.pending.map((o) => o.orderId), ["30000001"]);
    assert.deepEqual(inbox.acknowledged, []);
    assert.equal(readFileSync(paths.queue, "utf8"), before);
    assert.equal(await s.execute('return document.getElementById("real-auto-print").checked'), false);
    await waitFor("the diagnostic line", async () =>
      / · SAVE ERROR$/.test(await s.execute('return document.getElementById("queue-diagnostic").textContent')));
  } finally {
    await s.end();
  }
});

test("the page tests' fake of the store and the inboxes answers like the real program", async () => {
  const ctx = freshHome();
  const paths = files(ctx);
  const s = await Session.start(ctx);
  const fake = createQueueNative();
  try {
    await queueReady(s);
    // Talk to the native side alone: leave the page's queue client and the file it seeded behind.
    await s.cmd("POST", "/url", { url: "tovik://app/no-page" });
    rmSync(paths.queue);
    const key = await pairedKey(ctx);
    const both = async (command, args) => {
      const real = await s.call(command, args);
      delete real.type;
      let faked;
      try {
        faked = { ok: true, value: JSON.parse(JSON.stringify(await fake.commands[command](args ?? {}))) };
      } catch (error) {
        faked = { ok: false, error };
      }
      return { real, faked };
    };
    const same = async (command, args) => {
      const { real, faked } = await both(command, args);
      assert.deepEqual(faked, real, `${command} ${JSON.stringify(args)?.slice(0, 80)}`);
    };
    const job = (id, extra = {}) => ({ id, buyer: "Ann", item: "Mug", status: "pending", createdAt: 1, z: { b: 1, a: [2] }, ...extra });
    await same("native_queue_load");
    await same("native_queue_save", { jobs: [job("A"), job("A ")], expectedRevision: 0 });
    await same("native_queue_save", { jobs: [], expectedRevision: 0 });
    for (const jobs of [
      [job(" \u3000\u00a0")], [job("A"), job("A")], [{ id: "A", status: "pending" }], [job("A", { status: "done" })],
      [{ buyer: "x", status: "pending", id: 7 }], Array.from({ length: 1001 }, (_, i) => job(`J${i}`)),
    ]) {
      await same("native_queue_save", { jobs, expectedRevision: 1 });
    }
    await same("native_queue_save", { jobs: [job("B", { status: "uncertain" })], expectedRevision: 1 });
    await same("native_queue_load");
    await same("native_queue_save", { jobs: [job("\ud800", { buyer: "b\udc00c" })], expectedRevision: 2 });
    await same("native_queue_load");

    const orders = [
      { orderId: "40000001", buyer: "Ann", item: "Mug", type: "sale", createdAt: 1_700_000_000_000 },
      { orderId: "40000002", buyer: "Bob", item: "Cup", type: "giveaway" },
    ];
    assert.match(await post("/real-orders", key, { format: "qvw-real-orders-v1", orders }), /^HTTP\/1\.1 200 /);
    fake.post("real", orders);
    await same("drain_real_orders");
    await same("acknowledge_real_orders", { ids: ["4000000"] });
    await same("acknowledge_real_orders", { ids: Array.from({ length: 501 }, () => "40000001") });
    await same("acknowledge_real_orders", { ids: ["40000001", "40000001", "49999999"] });
    await same("drain_real_orders");
    await same("acknowledge_simulated_orders", { ids: ["SIM-123"] });
    await same("acknowledge_simulated_orders", { ids: ["SIM-0001"] });
    await same("drain_simulated_orders");
  } finally {
    await s.end();
  }
});
