// Benchmark on the real program: a warm `window.tovikNative.call("submit_label_pdf")` timed inside the
// page (WebKitGTK), with the page's own exported 2 x 1 label PDF sent as its byte values (as a print
// sends them) to the TestZebra queue, beside the same run's floor: a bare Create-Job + Send-Document of
// the same bytes on a connection already open (the printing bench's --floor mode). Every job either
// side creates is cancelled as soon as it was accepted.
//
//   bash scripts/start-cups
//   unshare -n sh -c 'ip link set lo up; TOVIK_BINARY=$PWD/build/<you>/src/app/tovik_label \
//     xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- node bench/page/submit-call.mjs [batches]'
//
// The build must sign in to the local account stand-in (-DTOVIK_ACCOUNT_API=http://127.0.0.1:54399), since
// the page exports its PDF only when signed in.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";

import { BINARY, freshHome, waitFor } from "../../tests/e2e/harness.mjs";
import { accountService, elementText, openProgram } from "../../tests/e2e/printing-support.mjs";

const RUNS = Math.max(5, Number(process.argv[2] ?? 12));
const BATCH = 5;
const PRINTER = "TestZebra";
const FLOOR = process.env.TOVIK_PRINTING_BENCH ?? join(dirname(dirname(dirname(BINARY ?? "."))), "bench", "printing", "printing_bench");

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

if (!existsSync(FLOOR)) {
  console.error(`no printing bench at ${FLOOR} (set TOVIK_PRINTING_BENCH)`);
  process.exit(1);
}
try {
  execFileSync("lpstat", ["-p", PRINTER], { stdio: "ignore" });
} catch {
  console.error(`no ${PRINTER} queue: run scripts/start-cups first`);
  process.exit(1);
}

function cancel(ids) {
  if (ids.length === 0) return;
  try {
    execFileSync("cancel", ids.map((id) => `${PRINTER}-${id}`), { stdio: "ignore" });
  } catch {
    // A job that already finished cannot be cancelled; nothing is left behind either way.
  }
}

const service = await accountService();
const ctx = freshHome();
mkdirSync(join(ctx.home, "Downloads"), { recursive: true });
const s = await openProgram(ctx, { printer: PRINTER });
let file;
const lines = [];
try {
  // The page's own label PDF: the export writes the bytes a print would send.
  await s.execute(`document.getElementById("pdf-status").textContent = ""; document.getElementById("pdf").click();`);
  const status = await waitFor("the export", async () => {
    const t = await elementText(s, "pdf-status");
    return t && t !== "Preparing label…" ? t : null;
  });
  const m = /^✓ PDF saved to Downloads: (\S+\.pdf)\. No print job sent\.$/.exec(status);
  if (!m) throw new Error(`the export failed: ${status}`);
  file = join(ctx.home, "Downloads", m[1]);
  const bytes = [...readFileSync(file)];
  // A page without the queue client or the printing flows, so nothing else runs meanwhile.
  await s.cmd("POST", "/url", { url: "tovik://app/no-page" });

  // The page's clock has whole milliseconds: each figure is the mean of a batch of calls one after
  // another, and the median is taken over the batches.
  const times = [];
  for (let b = -1; b < RUNS; b += 1) {
    const r = await s.executeAsync(
      `const done = arguments[arguments.length - 1];
       const pdfBytes = arguments[0];
       (async () => {
         const values = [];
         const t = performance.now();
         for (let i = 0; i < ${BATCH}; i += 1) {
           values.push(await window.tovikNative.call("submit_label_pdf", {
             printer: ${JSON.stringify(PRINTER)}, pdfBytes, accessToken: "x", requestId: crypto.randomUUID(),
           }));
         }
         done({ ms: (performance.now() - t) / ${BATCH}, values });
       })().catch((e) => done({ error: String(e) }));`,
      [bytes],
    );
    if (r.error) throw new Error(r.error);
    const ids = r.values.map((v) => /TovikLabel-(\d+)/.exec(v)?.[1]);
    cancel(ids.filter(Boolean));
    if (!ids.every(Boolean)) throw new Error(`unexpected answer: ${r.values}`);
    if (b >= 0) times.push(r.ms);  // the first batch warms up
  }
  const floorOut = execFileSync(FLOOR, ["--floor", file, PRINTER, String(RUNS * BATCH)], { encoding: "utf8" });
  const floorOf = (what) => Number(new RegExp(`^floor\\t${what}\\t([0-9.]+)$`, "m").exec(floorOut)?.[1]);
  const f = floorOf("Create-Job \\+ Send-Document");
  const decode = floorOf("decode");
  if (!(f > 0)) throw new Error(`no floor figure in: ${floorOut}`);
  const ms = median(times);
  console.log(floorOut.split("\n")[0]);
  console.log(
    `warm submit_label_pdf of ${bytes.length} bytes to ${PRINTER}, medians of ${RUNS} batches of ${BATCH} (ms): in the page ${ms.toFixed(3)}, ` +
      `bare Create-Job + Send-Document ${f.toFixed(3)} (bare decode ${decode.toFixed(3)}), ${(ms / f).toFixed(2)}x`,
  );
  lines.push(`page: warm submit_label_pdf through tovikNative.call\t${f.toFixed(3)}\t${ms.toFixed(3)}\t${(ms / f).toFixed(2)}\t2.5x`);
} finally {
  await s.end();
  service.close?.();
}
// Machine-readable: figure, floor, measured, ratio, target.
for (const l of lines) console.log(l);
