// Benchmark on the real program with Auto Print on: order post → spooler accepted, for single orders and
// for a burst of 50 in one batch, with 900 jobs already queued; beside the same run's floors (the native
// print of the same PDF alone; the page's PDF generation alone, from its own timing lines); the longest
// stall of the page's script thread and the longest native print command during the burst; memory of the
// process tree after 10 and after 1000 prints.
//
//   bash scripts/start-cups
//   unshare -n sh -c 'ip link set lo up; TOVIK_BINARY=$PWD/build/<you>/src/app/tovik_label \
//     xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- node bench/page/auto-print.mjs [singles] [memory-prints]'
//
// The build must sign in to the local account stand-in (-DTOVIK_ACCOUNT_API=http://127.0.0.1:54399, as
// scripts/test builds). Prints go to the TestZebra queue; every CUPS job this run creates is cancelled as
// soon as it was accepted, so the shared scheduler does not render a thousand labels.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { freshHome, sleep, waitFor } from "../../tests/e2e/harness.mjs";
import { accountService, enableAutoPrint, extension, openProgram, orders, programPids, queueJobs, treeMemoryKiB } from "../../tests/e2e/printing-support.mjs";

const SINGLES = Math.min(40, Number(process.argv[2] ?? 30));
const MEMORY_PRINTS = Math.min(1000, Number(process.argv[3] ?? 1000));
const SEEDED = 900;
const BURST = 50;
const PRINTER = "TestZebra";
const FLOOR_PRINTS = 30;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}
const row = (name, values) =>
  `${name.padEnd(44)} p50 ${percentile(values, 50).toFixed(1).padStart(7)} ms   p99 ${percentile(values, 99).toFixed(1).padStart(7)} ms   max ${Math.max(...values).toFixed(1).padStart(7)} ms   (n=${values.length})`;

// Jobs a long show leaves behind: printed and completed, a quarter of them older pending orders.
function seededJobs() {
  return Array.from({ length: SEEDED }, (_, i) => {
    const t = 1_790_000_000_000 + i * 60_000;
    const done = i % 4 !== 0;
    return {
      buyer: `Buyer number ${i}`, createdAt: t, id: String(10_000_000 + i), item: `Lot ${i} · 1921 Morgan Silver Dollar, graded`,
      receivedAt: t + 900, source: "whatnot-verified-api", status: done ? "submitted" : "pending",
      ...(done ? { cupsJobId: `TovikLabel-${i}`, cupsStatus: "completed", printedAt: t + 9000, printRequestId: "6b2f3ad4-ecc5-4915-9ef7-f23bed06830b", printer: PRINTER, submittedAt: t + 5000 } : {}),
    };
  });
}

function seed(ctx, jobs) {
  const dir = join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero");
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, "print-queue-v1.json"), JSON.stringify({ schema_version: 1, revision: 1, jobs }));
}

const cancelled = new Set();
function cancelMine(jobs) {
  const ids = jobs.filter((j) => j.cupsJobId && !cancelled.has(j.cupsJobId)).map((j) => j.cupsJobId);
  if (ids.length === 0) return;
  for (const id of ids) cancelled.add(id);
  try {
    execFileSync("cancel", ids.map((id) => `${PRINTER}-${id.slice("TovikLabel-".length)}`), { stdio: "ignore" });
  } catch {
    // already finished
  }
}

// Posts `batch` and resolves to each order's post → submittedAt, once all are submitted.
async function postAndWait(ctx, ext, batch, timeout = 60_000, session = null) {
  const ids = new Set(batch.map((o) => o.orderId));
  const posted = Date.now();
  await ext.postOrders(batch);
  const jobs = await waitFor(
    "the prints",
    () => {
      const mine = queueJobs(ctx).filter((j) => ids.has(j.id));
      const bad = mine.find((j) => j.status === "failed" || j.status === "uncertain");
      if (bad) throw new Error(`print of ${bad.id} ended ${bad.status}`);
      return mine.length === ids.size && mine.every((j) => j.status === "submitted") ? mine : null;
    },
    timeout,
  ).catch(async (error) => {
    const status = session ? await session.execute(`return document.getElementById("queue-status").textContent`).catch(() => "?") : "";
    throw new Error(`${error.message}; queue status: ${status}`);
  });
  cancelMine(jobs);
  return { posted, latencies: jobs.map((j) => j.submittedAt - posted) };
}

const nativeTotals = (text) => [...text.matchAll(/Total Linux print submission: (\d+) ms; result: accepted/g)].map((m) => Number(m[1]));
const pageStages = (text, stage) =>
  [...text.matchAll(new RegExp(`\\[Tovik Label Performance\\]\\s+${stage}\\s+stage=([0-9.]+)s`, "g"))].map((m) => Number(m[1]) * 1000);

const service = await accountService();
try {
  // ---- latency with 900 jobs queued ----
  const ctx = freshHome();
  seed(ctx, seededJobs());
  mkdirSync(join(ctx.home, "Downloads"), { recursive: true });
  const s = await openProgram(ctx, { printer: PRINTER });
  let report = [];
  try {
    await enableAutoPrint(s);
    const ext = await extension(ctx);
    await postAndWait(ctx, ext, orders(1, "Warm-up"), 60_000, s);
    await s.execute(`
      window.__stall = 0;
      let last = performance.now();
      setInterval(() => { const t = performance.now(); window.__stall = Math.max(window.__stall, t - last - 5); last = t; }, 5);`);
    const singles = [];
    for (let i = 0; i < SINGLES; i += 1) {
      singles.push(...(await postAndWait(ctx, ext, orders(1, "Single"), 60_000, s)).latencies);
      await sleep(100);
    }
    const nativeBefore = nativeTotals(s.stderr + s.stdout).length;
    await s.execute("window.__stall = 0");
    const burst = await postAndWait(ctx, ext, orders(BURST, "Burst"), 120_000, s);
    const burstStall = await s.execute("return window.__stall");
    const burstNative = nativeTotals(s.stderr + s.stdout).slice(nativeBefore);
    const generation = pageStages(s.stdout + s.stderr, "PDF generation");

    // The floor: the same label's PDF printed by the native side alone, from a page without the flows.
    await s.execute(`document.getElementById("pdf").click()`);
    const saved = await waitFor("the export", async () => /Downloads: (\S+\.pdf)\./.exec((await s.execute(`return document.getElementById("pdf-status").textContent`)) ?? ""));
    const pdfBytes = [...readFileSync(join(ctx.home, "Downloads", saved[1]))];
    await s.cmd("POST", "/url", { url: "tovik://app/no-page" });
    const floor = await s.executeAsync(
      `const done = arguments[arguments.length - 1];
      (async () => {
        const times = [];
        for (let i = 0; i < ${FLOOR_PRINTS}; i += 1) {
          const t = performance.now();
          await window.tovikNative.call("submit_label_pdf", { printer: ${JSON.stringify(PRINTER)}, pdfBytes: arguments[0], accessToken: "x", requestId: crypto.randomUUID() });
          times.push(performance.now() - t);
        }
        done({ times });
      })().catch((e) => done({ error: String(e) }));`,
      [pdfBytes],
    );
    if (floor.error) throw new Error(floor.error);
    // Cancel the floor's jobs too: their ids are in the native timing lines' answers only, so cancel by
    // the newest ids of this queue that the run created after the burst.
    const after = execFileSync("lpstat", ["-W", "not-completed", "-o", PRINTER], { encoding: "utf8" });
    const pending = [...after.matchAll(new RegExp(`^${PRINTER}-(\\d+)`, "gm"))].map((m) => Number(m[1])).filter((n) => n > Math.max(...queueJobs(ctx).map((j) => Number(/(\d+)$/.exec(j.cupsJobId ?? "")?.[1] ?? 0))));
    try {
      if (pending.length) execFileSync("cancel", pending.slice(-FLOOR_PRINTS).map((n) => `${PRINTER}-${n}`), { stdio: "ignore" });
    } catch {
      // already finished
    }

    const burstSpan = Math.max(...burst.latencies);
    report = [
      `queue: ${SEEDED} jobs seeded; ${SINGLES} single orders then one batch of ${BURST}; printer ${PRINTER}; PDF ${pdfBytes.length} bytes`,
      row("single order: post → spooler accepted", singles),
      row(`burst of ${BURST}: post → each accepted`, burst.latencies),
      `burst of ${BURST}: all accepted ${(burstSpan / 1000).toFixed(2)} s after the post (${(BURST / (burstSpan / 1000)).toFixed(1)} labels/s)`,
      row("floor: native submit_label_pdf alone (round trip)", floor.times),
      row("floor: page PDF generation (print mode)", generation),
      row("native print command during the burst", burstNative),
      `longest stall of the page's script thread during the burst: ${burstStall.toFixed(1)} ms`,
      `single p50 / (native floor p50 + PDF p50): ${(percentile(singles, 50) / (percentile(floor.times, 50) + percentile(generation, 50))).toFixed(2)}x`,
    ];
    console.log(report.join("\n"));
  } finally {
    await s.end();
  }

  // ---- memory after 10 and after 1000 prints, from an empty queue ----
  let memory = "memory: skipped";
  if (MEMORY_PRINTS >= 20) {
    const m = freshHome();
    seed(m, []);
    const p = await openProgram(m, { printer: PRINTER });
    try {
      await enableAutoPrint(p);
      const ext = await extension(m);
      for (let i = 0; i < 10; i += 1) await postAndWait(m, ext, orders(1, "Mem"), 60_000, p);
      await sleep(2000);
      const at10 = treeMemoryKiB(programPids(p).tree);
      // Other suites on this machine may restart the shared scheduler: a batch cut short by that is
      // counted for what it printed, and Auto Print is turned on again for the next batch.
      let printed = 10;
      let interrupted = 0;
      while (printed < MEMORY_PRINTS) {
        const n = Math.min(BURST, MEMORY_PRINTS - printed, 1000 - queueJobs(m).length);
        if (n <= 0) break; // the queue is full of this run's jobs
        const batch = orders(n, "Mem");
        try {
          await postAndWait(m, ext, batch, 180_000, p);
          printed += n;
        } catch (error) {
          if (!/CUPS scheduler|could not finish|spooler/i.test(error.message)) throw error;
          interrupted += 1;
          await waitFor("the batch to settle", () => queueJobs(m).filter((j) => batch.some((o) => o.orderId === j.id) && j.status === "printing").length === 0, 30_000);
          printed += queueJobs(m).filter((j) => batch.some((o) => o.orderId === j.id) && j.status === "submitted").length;
          execFileSync("bash", [join(import.meta.dirname, "..", "..", "scripts", "start-cups")], { stdio: "ignore" });
          await enableAutoPrint(p);
        }
      }
      await sleep(2000);
      const atEnd = treeMemoryKiB(programPids(p).tree);
      memory = `memory (process tree PSS): ${(at10 / 1024).toFixed(1)} MiB after 10 prints, ${(atEnd / 1024).toFixed(1)} MiB after ${printed} prints: ${(atEnd / at10).toFixed(2)}x${interrupted ? ` (${interrupted} batches cut short by a scheduler restart)` : ""}`;
    } finally {
      await p.end();
    }
  }
  console.log(memory);
} finally {
  await service.close();
}
