// Benchmark on the real program: a drained real order → its row drawn, and → the save that holds it
// acknowledged, with about 1000 jobs queued; beside the same run's floor, the native save alone.
//
//   unshare -n sh -c 'ip link set lo up; TOVIK_BINARY=$PWD/build/<you>/src/app/tovik_label \
//     xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- node bench/page/queue-intake.mjs [orders]'
//
// The queue starts with 900 jobs (the program adds none of its own to an existing file); each order is
// posted alone and waited for, so the queue grows to 900 + orders (at most 999).
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Session, freshHome, sleep, waitFor, postToBridge } from "../../tests/e2e/harness.mjs";

const ORDERS = Math.min(99, Number(process.argv[2] ?? 99));
const SEEDED = 900;
const FLOOR_SAVES = 60;

const post = (path, key, body) => postToBridge(path, key, body);

// Jobs as a show leaves them: verified orders, most of them submitted.
function seededJobs() {
  const jobs = [];
  for (let i = 0; i < SEEDED; i += 1) {
    const t = 1_790_000_000_000 + i * 60_000;
    const submitted = i % 4 !== 0;
    jobs.push({
      buyer: `Buyer number ${i}`, createdAt: t, id: String(10_000_000 + i), item: `Lot ${i} · 1921 Morgan Silver Dollar, graded`,
      receivedAt: t + 900, source: "whatnot-verified-api", status: submitted ? "submitted" : "pending",
      ...(submitted ? { cupsJobId: `TovikLabel-${i}`, cupsStatus: "unknown", printRequestId: "6b2f3ad4-ecc5-4915-9ef7-f23bed06830b", printer: "Label_Printer", submittedAt: t + 5000 } : {}),
    });
  }
  return jobs;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

const row = (name, values) =>
  `${name.padEnd(34)} p50 ${percentile(values, 50).toFixed(1).padStart(6)} ms   p99 ${percentile(values, 99).toFixed(1).padStart(6)} ms   max ${Math.max(...values).toFixed(1).padStart(6)} ms`;

const ctx = freshHome();
const dataDir = join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero");
mkdirSync(dataDir, { recursive: true });
writeFileSync(join(dataDir, "print-queue-v1.json"), JSON.stringify({ schema_version: 1, revision: 1, jobs: seededJobs() }));

const s = await Session.start(ctx);
try {
  await waitFor("the queue client", async () => (await s.execute("return !!window.tovikNativeQueue")) === true, 30_000);
  const key = readFileSync(join(ctx.home, ".quorvane-software", "pairing-key"), "utf8").trim();
  if (!/^HTTP\/1\.1 200 /.test(await post("/pairing", key))) throw new Error("pairing failed");

  // Row insertions and the longest stall of the page's script thread, seen from inside the page.
  await s.execute(`
    window.__bench = { rows: {}, frames: {}, stall: 0 };
    new MutationObserver((records) => {
      const t = performance.now();
      for (const r of records) for (const n of r.addedNodes) {
        const id = n.dataset && n.dataset.id;
        if (id && !(id in window.__bench.rows)) {
          window.__bench.rows[id] = t;
          requestAnimationFrame(() => { window.__bench.frames[id] = performance.now(); });
        }
      }
    }).observe(document.getElementById("sales"), { childList: true });
    let last = performance.now();
    setInterval(() => { const t = performance.now(); window.__bench.stall = Math.max(window.__bench.stall, t - last - 5); last = t; }, 5);
  `);
  await sleep(3000); // let the first drains and the first status pass settle, then forget their stalls
  await s.execute("window.__bench.stall = 0");

  const ids = [];
  for (let i = 0; i < ORDERS; i += 1) {
    const orderId = String(50_000_000 + i);
    ids.push(orderId);
    const body = { format: "qvw-real-orders-v1", orders: [{ orderId, buyer: `Live buyer ${i}`, item: `Show lot ${i}`, type: "sale", createdAt: 1_800_000_000_000 + i }] };
    if (!/^HTTP\/1\.1 200 /.test(await post("/real-orders", key, body))) throw new Error(`order ${orderId} refused`);
    await waitFor(`row ${orderId}`, async () => (await s.execute(`return window.__bench.frames[${JSON.stringify(orderId)}] !== undefined`)) === true, 10_000);
    await sleep(30);
  }
  // For comparison: the stall of one label preview redraw alone (the drain redraws the preview after each order).
  const queueStall = await s.execute("const v = window.__bench.stall; window.__bench.stall = 0; window.dispatchEvent(new Event('resize')); return v");
  await sleep(1500);
  const previewStall = await s.execute("return window.__bench.stall");
  const seen = await s.execute(`return {
    marks: performance.getEntriesByType("mark").filter((m) => m.name.startsWith("tovik-real-")).map((m) => [m.name, m.startTime]),
    rows: window.__bench.rows, frames: window.__bench.frames,
    count: window.tovikNativeQueue.snapshot().count }`);

  // Pair each order with the drain that took it: one order per drain, in order.
  const runs = [];
  let current = null;
  for (const [name, t] of seen.marks) {
    if (name === "tovik-real-drained") runs.push((current = { drained: t }));
    else if (current) current[name.slice("tovik-real-".length)] = t;
  }
  const taking = runs.filter((r) => r.acknowledged !== undefined).slice(-ORDERS);
  if (taking.length !== ORDERS) throw new Error(`expected ${ORDERS} drains with orders, saw ${taking.length}`);
  const toRow = taking.map((r, i) => seen.rows[ids[i]] - r.drained);
  const toFrame = taking.map((r, i) => seen.frames[ids[i]] - r.drained);
  const toSaved = taking.map((r) => r.saved - r.drained);
  const toAck = taking.map((r) => r.acknowledged - r.drained);
  const drawing = taking.map((r) => r.shown - r.drained);

  // The floor: the same queue saved by the native side alone, called from a page without the queue client.
  await s.cmd("POST", "/url", { url: "tovik://app/no-page" });
  const floor = await s.executeAsync(`const done = arguments[arguments.length - 1];
    (async () => {
      const { revision, jobs } = await window.tovikNative.call("native_queue_load");
      let rev = revision;
      const times = [];
      for (let i = 0; i < ${FLOOR_SAVES}; i += 1) {
        const t = performance.now();
        rev = await window.tovikNative.call("native_queue_save", { jobs, expectedRevision: rev });
        times.push(performance.now() - t);
      }
      done({ times, jobs: jobs.length, bytes: JSON.stringify(jobs).length });
    })().catch((e) => done({ error: String(e) }));`);
  if (floor.error) throw new Error(floor.error);

  console.log(`queue: ${SEEDED} → ${seen.count} jobs; ${ORDERS} real orders, one per post; save payload ${floor.bytes} characters (${floor.jobs} jobs)`);
  console.log(row("drained → saved", toSaved));
  console.log(row("drained → acknowledged", toAck));
  console.log(row("drained → row in the list", toRow));
  console.log(row("walk + queue redraw (keyed rows)", drawing));
  console.log(row("drained → next frame after the row", toFrame));
  console.log(row("floor: native_queue_save alone", floor.times));
  console.log(`longest stall of the page's script thread during the orders: ${queueStall.toFixed(1)} ms; one label preview redraw alone: ${previewStall.toFixed(1)} ms`);
  console.log(`acknowledged / floor p50: ${(percentile(toAck, 50) / percentile(floor.times, 50)).toFixed(2)}x`);
} finally {
  await s.end();
}
