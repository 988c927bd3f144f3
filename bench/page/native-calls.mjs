// Benchmark on the real program: `window.tovikNative.call("native_queue_save")` timed inside the page
// (WebKitGTK) for 100 and 1000 jobs, beside the same run's floor for the same bytes in the same folder,
// measured between the batches of saves: link the current file to the backup's temporary name and rename it over the backup, then create +
// write + fsync + rename the new bytes over the existing file, and one folder fsync. Each floor starts
// after a pause as long as the hop that brings a save's text to the app (the same arguments to an
// unknown command, measured first), since the disk is slower after a pause than straight after a write.
//
//   unshare -n sh -c 'ip link set lo up; TOVIK_BINARY=$PWD/build/<you>/src/app/tovik_label \
//     xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- node bench/page/native-calls.mjs [runs]'
import { closeSync, fsyncSync, linkSync, mkdirSync, openSync, readFileSync, renameSync, statfsSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";

import { Session, freshHome, waitFor } from "../../tests/e2e/harness.mjs";

const RUNS = Math.max(5, Number(process.argv[2] ?? 30));
// The page's clock has whole milliseconds: each figure is the mean of a batch of saves one after
// another, and the median is taken over the batches.
const BATCH = 5;
const TMPFS = 0x01021994;

function jobs(n) {
  const out = [];
  for (let i = 0; i < n; i += 1) {
    const t = 1_790_000_000_000 + i * 60_000;
    out.push({
      buyer: `buyer_${i}`, createdAt: t, cupsJobId: null, cupsStatus: null, id: String(10_000_000 + i),
      item: `Holo card #${i} (near mint)`, printRequestId: `0b9c3f4e-1a2b-4c3d-8e9f-${100000000000 + i}`,
      printer: "Label_Printer", receivedAt: t + 500, reprint: false, simulated: false, source: "real",
      status: i % 3 ? "pending" : "submitted", submittedAt: t + 1000,
    });
  }
  return out;
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

// The floor's sequence on files that exist, as the real ones do.
function floorOnce(dir, bytes) {
  const t = performance.now();
  linkSync(join(dir, "p"), join(dir, "b.tmp"));
  renameSync(join(dir, "b.tmp"), join(dir, "b"));
  const fd = openSync(join(dir, "p.tmp"), "wx", 0o666);
  writeSync(fd, bytes);
  fsyncSync(fd);
  closeSync(fd);
  renameSync(join(dir, "p.tmp"), join(dir, "p"));
  const d = openSync(dir, "r");
  fsyncSync(d);
  closeSync(d);
  return performance.now() - t;
}

const ctx = freshHome();
const dataDir = join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero");
mkdirSync(dataDir, { recursive: true });
if (statfsSync(dataDir).type === TMPFS) {
  console.error(`${dataDir} is on a memory file system: fsync costs nothing there, so the figures would mean nothing`);
  process.exit(1);
}
const floorDir = join(dataDir, "floor");
mkdirSync(floorDir);

const s = await Session.start(ctx);
const lines = [];
try {
  await waitFor("the queue client", async () => (await s.execute("return !!window.tovikNativeQueue")) === true, 30_000);
  // A page without the queue client, so nothing else saves meanwhile.
  await s.cmd("POST", "/url", { url: "tovik://app/no-page" });
  console.log(`queue folder ${dataDir} (file system type 0x${statfsSync(dataDir).type.toString(16)}); medians of ${RUNS} batches of ${BATCH} saves in the page and of the ${RUNS * BATCH} floors between them (each after a pause as long as the hop), ms`);
  for (const n of [100, 1000]) {
    const list = jobs(n);
    const setup = await s.executeAsync(`const done = arguments[arguments.length - 1];
      (async () => {
        window.benchJobs = ${JSON.stringify(list)};
        window.benchRev = (await window.tovikNative.call("native_queue_load")).revision;
        window.benchRev = await window.tovikNative.call("native_queue_save", { jobs: window.benchJobs, expectedRevision: window.benchRev });
        done({});
      })().catch((e) => done({ error: String(e) }));`);
    if (setup.error) throw new Error(setup.error);
    const r = await s.executeAsync(`const done = arguments[arguments.length - 1];
      (async () => {
        const jobs = window.benchJobs;
        const rev = window.benchRev;
        // The hops apart: the arguments' encoding alone, and the same arguments to a command that
        // does not exist (encoding, the message both ways over the page channel, the shell's reading
        // and routing, no work); and the round trip of empty arguments to it.
        const encoding = [], transport = [], empty = [];
        for (let i = 0; i < ${RUNS}; i += 1) {
          let t = performance.now();
          for (let k = 0; k < ${BATCH}; k += 1) JSON.stringify({ jobs, expectedRevision: rev }).includes("\\\\ud");
          encoding.push((performance.now() - t) / ${BATCH});
          t = performance.now();
          for (let k = 0; k < ${BATCH}; k += 1) {
            await window.tovikNative.call("no_such_command", { jobs, expectedRevision: rev }).catch(() => {});
          }
          transport.push((performance.now() - t) / ${BATCH});
          t = performance.now();
          // Ten times the batch: a round trip is well under the clock's millisecond.
          for (let k = 0; k < ${BATCH * 10}; k += 1) await window.tovikNative.call("no_such_command", {}).catch(() => {});
          empty.push((performance.now() - t) / ${BATCH * 10});
        }
        done({ encoding, transport, empty, chars: JSON.stringify({ jobs, expectedRevision: rev }).length });
      })().catch((e) => done({ error: String(e) }));`);
    if (r.error) throw new Error(r.error);
    // Batches of saves in the page and floors in turn, so that both meet the disk in the same
    // state (a run of floors alone goes faster than floors between saves).
    const bytes = () => readFileSync(join(dataDir, "print-queue-v1.json"));
    const lead = median(r.transport);
    const times = [];
    const floor = [];
    for (let i = 0; i < RUNS; i += 1) {
      const t = await s.executeAsync(`const done = arguments[arguments.length - 1];
        (async () => {
          const t = performance.now();
          for (let k = 0; k < ${BATCH}; k += 1) {
            window.benchRev = await window.tovikNative.call("native_queue_save", { jobs: window.benchJobs, expectedRevision: window.benchRev });
          }
          done((performance.now() - t) / ${BATCH});
        })().catch((e) => done({ error: String(e) }));`);
      if (typeof t !== "number") throw new Error(t.error);
      times.push(t);
      const now = bytes();
      if (i === 0) {
        writeFileSync(join(floorDir, "p"), now);
        writeFileSync(join(floorDir, "b"), now);
      }
      for (let k = 0; k < BATCH; k += 1) {
        // The disk takes a write more slowly after a pause than straight after another one. In the
        // page each save's writes wait at least for the hop that brings its text to the app; each
        // floor waits as long, so that both meet the disk in the same state.
        const until = performance.now() + lead;
        while (performance.now() < until);
        floor.push(floorOnce(floorDir, now));
      }
    }
    r.times = times;
    const fileBytes = bytes();
    const m = median(r.times);
    const f = median(floor);
    console.log(`${n} jobs (${r.chars} characters of arguments, ${fileBytes.length} file bytes): in the page ${m.toFixed(3)}, floor ${f.toFixed(3)}, ${(m / f).toFixed(2)}x`);
    console.log(`  of which: arguments encoded ${median(r.encoding).toFixed(3)}; the same arguments to an unknown command (encoding, message, reply) ${median(r.transport).toFixed(3)}; empty arguments to it ${median(r.empty).toFixed(3)}`);
    lines.push(`page: native_queue_save through tovikNative.call, ${n} jobs\t${f.toFixed(3)}\t${m.toFixed(3)}\t${(m / f).toFixed(2)}\t2x`);
  }
} finally {
  await s.end();
}
// Machine-readable: figure, floor, measured, ratio, target.
for (const l of lines) console.log(l);
