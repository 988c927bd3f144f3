// Printing on the real program: the label raster drawn by WebKitGTK read back from the exported PDF, the
// fonts it resolves, a test print, Auto Print through CUPS (cups-pdf and the Zebra queue), a burst of 50,
// and a kill in the middle of a burst. Starts the scheduler with scripts/start-cups (root); the build's
// account address must be http://127.0.0.1:54399 (scripts/test).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { canvasSize, logoPlacement, planLabel } from "../../web/src/raster/label-geometry.js";
import { freshHome, sleep, waitFor } from "./harness.mjs";
import {
  accountService, cupsJobIds, cupsPdfOutput, elementText, enableAutoPrint, extension, openProgram, orders,
  pngDataUrl, programPids, queueJobs, readPpm, zebraOutputs,
} from "./printing-support.mjs";

let service;
before(async () => {
  // The scheduler and its two test queues (idempotent); other suites may have stopped it.
  execFileSync("bash", [join(import.meta.dirname, "..", "..", "scripts", "start-cups")], { stdio: "ignore" });
  service = await accountService();
});
after(() => service?.close?.());

const run = (cmd, args) => execFileSync(cmd, args, { encoding: "utf8" });
const ink = ([r, g, b]) => Math.min(r, g, b) < 160;
const ACCEPTED = /^Linux native print request id is TovikLabel-(\d+) \(spooler accepted; physical output unverified\)$/;

test("the label's fonts resolve to DejaVu Sans and Liberation Sans in the shipped web view", async () => {
  const ctx = freshHome();
  const s = await openProgram(ctx, { signIn: false });
  try {
    const widths = await s.execute(`
      const c = document.createElement("canvas").getContext("2d");
      const width = (font, text) => { c.font = font; return c.measureText(text).width; };
      const out = {};
      for (const [name, family, weight, text] of [
        ["sans", "sans-serif", 900, "SilverStacker77 Wg"],
        ["dejavu", "'DejaVu Sans'", 900, "SilverStacker77 Wg"],
        ["liberationBody", "'Liberation Sans'", 900, "SilverStacker77 Wg"],
        ["arial", "Arial,sans-serif", 700, "Tovik Label wide Wg"],
        ["liberation", "'Liberation Sans'", 700, "Tovik Label wide Wg"],
        ["dejavuFooter", "'DejaVu Sans'", 700, "Tovik Label wide Wg"],
        ["missing", "'No Such Font Family'", 700, "Tovik Label wide Wg"],
      ]) out[name] = width(weight + " 78px " + family, text);
      return out;`);
    assert.equal(widths.sans, widths.dejavu, "sans-serif is DejaVu Sans");
    assert.notEqual(widths.dejavu, widths.liberationBody, "DejaVu Sans and Liberation Sans differ");
    assert.equal(widths.arial, widths.liberation, "Arial,sans-serif is Liberation Sans (fonts-liberation2)");
    assert.notEqual(widths.liberation, widths.dejavuFooter, "Liberation Sans is installed, not a fallback");
    assert.notEqual(widths.liberation, widths.missing, "Liberation Sans is installed, not a fallback");
    assert.match(run("fc-match", ["Arial"]), /Liberation Sans/);
    assert.match(run("fc-match", ["sans-serif"]), /DejaVu Sans/);
  } finally {
    await s.end();
  }
});

// A logo with a transparent border around a red left half and a blue right half.
const LOGO = pngDataUrl(200, 100, (x, y) => {
  if (x < 20 || x >= 180 || y < 20 || y >= 80) return [255, 255, 255, 0];
  return x < 100 ? [230, 0, 0, 255] : [0, 0, 230, 255];
});
const LOGO_BOUNDS = [20, 20, 160, 60];

// Stores a design under the custom size (2 x 1) and selects it, so the form loads it as it stands.
async function useDesign(s, design) {
  await s.execute(
    `const size = document.getElementById("size");
     size.value = "2x1"; size.dispatchEvent(new Event("change"));
     localStorage.setItem("qvw-design-v1-custom", JSON.stringify(arguments[0]));
     size.value = "custom"; size.dispatchEvent(new Event("change"));`,
    [{ company: "ACME LABELS", logo: "", showCompany: true, showItem: true, showOrder: false, fontScale: 1, layout: "split", width: 2, height: 1, ...design }],
  );
}

async function exportPdf(s, ctx) {
  await s.execute(`document.getElementById("pdf-status").textContent = ""; document.getElementById("pdf").click();`);
  const status = await waitFor("the export", async () => {
    const t = await elementText(s, "pdf-status");
    return t && t !== "Preparing label…" ? t : null;
  });
  const m = /^✓ PDF saved to Downloads: (quorvane-label-2x1in-test-\d+\.pdf)\. No print job sent\.$/.exec(status);
  assert.ok(m, status);
  return join(ctx.home, "Downloads", m[1]);
}

test("the raster of each layout: size, white margins, each line's ink in its band, the logo in its box", async () => {
  const ctx = freshHome();
  mkdirSync(join(ctx.home, "Downloads"), { recursive: true });
  const s = await openProgram(ctx);
  const work = mkdtempSync(join(tmpdir(), "tovik-raster-"));
  try {
    for (const layout of ["split", "stacked", "compact"]) {
      await useDesign(s, { layout, logo: LOGO });
      const file = await exportPdf(s, ctx);
      run("qpdf", ["--check", file]);
      assert.match(run("pdfinfo", [file]), /Page size:\s+144 x 72 pts/);
      assert.match(run("pdfimages", ["-list", file]), /\n\s*1\s+0\s+image\s+600\s+300\s+rgb\s+3\s+8\s+jpeg/);
      const base = join(work, layout);
      run("pdftoppm", ["-r", "300", "-singlefile", file, base]);
      const image = readPpm(`${base}.ppm`);
      assert.deepEqual([image.width, image.height], canvasSize(2, 1), layout);

      const plan = planLabel({ w: 2, h: 1, settings: { showCompany: true, showItem: true, layout }, job: null, timeText: "", hasLogo: true, logoBounds: LOGO_BOUNDS, measure: () => 0 });
      const box = plan.textBox;
      const bands = plan.lines.map((line, i) => [line.slotTop, plan.lines[i + 1]?.slotTop ?? line.slotTop + line.slot * 1.32]);
      const inLogo = (x, y) => x >= plan.logoBox.x - 1 && x <= plan.logoBox.x + plan.logoBox.w && y >= plan.logoBox.y - 1 && y <= plan.logoBox.y + plan.logoBox.h;
      const inkRows = bands.map(() => 0);
      const extent = bands.map(() => [Infinity, -Infinity]);
      let stray = [];
      let footer = 0;
      for (let y = 0; y < 300; y += 1) {
        for (let x = 0; x < 600; x += 1) {
          if (!ink(image.at(x, y))) continue;
          const frame = x < 20 || x >= 580 || y < 20 || y >= 290;
          assert.ok(!frame, `${layout}: ink in the white margin at ${x},${y}`);
          if (inLogo(x, y)) continue;
          if (y >= 255) {
            footer += 1;
            continue;
          }
          const band = bands.findIndex(([top, end]) => y >= top - 1 && y < end + 1);
          if (band < 0 || x < box.x - 2 || x > box.x + box.w + 2) stray.push([x, y]);
          else {
            inkRows[band] += 1;
            extent[band] = [Math.min(extent[band][0], y), Math.max(extent[band][1], y)];
          }
        }
      }
      assert.deepEqual(stray.slice(0, 5), [], `${layout}: ink outside every line band`);
      inkRows.forEach((n, i) => assert.ok(n > 20, `${layout}: line ${plan.lines[i].name} has ink (${n})`));
      // Top-aligned in its slot: a line's glyphs, descenders included, stay within 1.25 of its slot size.
      plan.lines.forEach((line, i) => {
        const [top, bottom] = extent[i];
        assert.ok(top >= line.slotTop - 1 && bottom <= line.slotTop + line.slot * 1.25, `${layout}: ${line.name} ink ${top}-${bottom} in slot ${line.slotTop}+${line.slot}`);
      });
      assert.ok(footer > 100, `${layout}: the footer is drawn`);
      // The logo's two halves land where the geometry puts them, in their own colours.
      const p = logoPlacement(LOGO_BOUNDS, plan.logoBox);
      const red = image.at(Math.round(p.dx + p.dw * 0.25), Math.round(p.dy + p.dh / 2));
      const blue = image.at(Math.round(p.dx + p.dw * 0.75), Math.round(p.dy + p.dh / 2));
      assert.ok(red[0] > 180 && red[2] < 80, `${layout}: red half ${red}`);
      assert.ok(blue[2] > 180 && blue[0] < 80, `${layout}: blue half ${blue}`);
      assert.ok(!ink(image.at(Math.round(p.dx - 3), Math.round(p.dy + p.dh / 2))) || p.dx < 30, `${layout}: nothing left of the logo`);

      // The native intake takes the exported file and prints it as one 2 x 1 page.
      const reply = await s.call("submit_label_pdf", { printer: "TestPDF", pdfPath: file, accessToken: "x", requestId: randomUUID() });
      assert.equal(reply.ok, true, JSON.stringify(reply));
      assert.match(reply.value, ACCEPTED);
    }
    // Another size passes qpdf but not the 2 x 1 print intake.
    await useDesign(s, { width: 4, height: 6 });
    await s.execute(`document.getElementById("pdf").click()`);
    const status = await waitFor("the 4 x 6 export", async () => /^✓ PDF saved to Downloads: (quorvane-label-4x6in-test-\d+\.pdf)/.exec((await elementText(s, "pdf-status")) ?? ""));
    const big = join(ctx.home, "Downloads", status[1]);
    run("qpdf", ["--check", big]);
    const refused = await s.call("submit_label_pdf", { printer: "TestPDF", pdfPath: big, accessToken: "x", requestId: randomUUID() });
    assert.deepEqual(refused, { ok: false, error: "Expected a 600 x 300-pixel 2 x 1 label; received 1200 x 1800.", type: "string" });
  } finally {
    await s.end();
  }
});

async function settledJobs(ctx, ids, timeout = 60000) {
  return waitFor(
    `${ids.length} submitted jobs`,
    () => {
      const jobs = queueJobs(ctx).filter((j) => ids.includes(j.id));
      return jobs.length === ids.length && jobs.every((j) => j.status === "submitted") ? jobs : null;
    },
    timeout,
  );
}

const cupsId = (job) => Number(/^TovikLabel-(\d+)$/.exec(job.cupsJobId)[1]);
const acceptedLines = (s) => (s.stderr + s.stdout).split("\n").filter((l) => /Total Linux print submission: \d+ ms; result: accepted/.test(l)).length;

test("a test print, then an order posted with Auto Print on comes out as one 2 x 1 page on each test queue", async () => {
  for (const printer of ["TestPDF", "TestZebra"]) {
    const ctx = freshHome();
    const s = await openProgram(ctx, { printer });
    try {
      await s.execute(`document.getElementById("print-test").click()`);
      const tested = await waitFor("the test print", async () => /^✓ Label sent to (\S+): (.*)\. Check the physical label\.$/.exec((await elementText(s, "pdf-status")) ?? ""));
      assert.equal(tested[1], printer);
      assert.match(tested[2], ACCEPTED);

      await enableAutoPrint(s);
      const zebraBefore = zebraOutputs().length;
      const ext = await extension(ctx);
      const [one] = orders(1, "Auto");
      await ext.postOrders([one]);
      const [job] = await settledJobs(ctx, [one.orderId]);
      assert.equal(job.printer, printer);
      assert.match(job.printRequestId, /^[0-9a-f-]{36}$/);
      const id = cupsId(job);
      await waitFor("the CUPS job to complete", () => cupsJobIds(printer, "completed").includes(id), 60000);
      if (printer === "TestPDF") {
        const out = await waitFor("the cups-pdf file", () => cupsPdfOutput(id));
        const info = run("pdfinfo", [out]);
        assert.match(info, /Pages:\s+1\n/);
        assert.match(info, /Page size:\s+144 x 72 pts/);
      } else {
        await waitFor("the label printer's output", () => zebraOutputs().length > zebraBefore, 30000);
      }
      // The status refresh reads the real state: completed, with printedAt stamped once.
      const done = await waitFor("completed in the queue", () => queueJobs(ctx).find((j) => j.id === one.orderId && j.cupsStatus === "completed"), 30000);
      assert.ok(done.printedAt >= done.submittedAt);
      assert.equal(acceptedLines(s), 2, "one test print and one order");
    } finally {
      await s.end();
    }
  }
});

test("50 orders in one batch give exactly 50 accepted prints, each job once", async () => {
  const ctx = freshHome();
  const s = await openProgram(ctx, { printer: "TestZebra" });
  try {
    await enableAutoPrint(s);
    const ext = await extension(ctx);
    const batch = orders(50, "Burst");
    await ext.postOrders(batch);
    const jobs = await settledJobs(ctx, batch.map((o) => o.orderId), 120000);
    assert.equal(new Set(jobs.map((j) => j.cupsJobId)).size, 50);
    assert.equal(new Set(jobs.map((j) => j.printRequestId)).size, 50);
    const known = cupsJobIds("TestZebra");
    for (const job of jobs) assert.ok(known.includes(cupsId(job)), job.cupsJobId);
    await sleep(1000);
    assert.equal(acceptedLines(s), 50);
    const usage = JSON.parse(await s.execute(`return localStorage.getItem("qvw-usage-events-v1")`));
    assert.equal(usage.length, 50);
  } finally {
    await s.end();
  }
});

test("a kill in the middle of a burst leaves no job printed twice after the restart", async () => {
  const ctx = freshHome();
  let s = await openProgram(ctx, { printer: "TestZebra" });
  let acceptedBefore;
  const batch = orders(30, "Killed");
  try {
    await enableAutoPrint(s);
    // The web view writes its local storage to disk a moment after a change; the setting is to be
    // on disk before the kill, as it would be long before one in a show.
    await sleep(2000);
    const ext = await extension(ctx);
    await ext.postOrders(batch);
    await waitFor("a few prints", () => queueJobs(ctx).filter((j) => j.status === "submitted").length >= 3, 60000);
    const { program } = programPids(s);
    process.kill(program, "SIGKILL");
    await sleep(500);
    acceptedBefore = acceptedLines(s);
  } finally {
    await s.end();
  }
  const atKill = queueJobs(ctx);
  const mine = (jobs) => jobs.filter((j) => batch.some((o) => o.orderId === j.id));
  assert.ok(mine(atKill).filter((j) => j.status === "submitted").length < batch.length, "killed in the middle of the burst");
  // A kill between a save's temporary file and its rename leaves that file, which blocks every later
  // save until it is removed outside the program: the seller removes it, as the message asks.
  for (const leftover of ["print-queue-v1.json.tmp", "print-queue-v1.json.bak.tmp"]) {
    rmSync(join(ctx.env.XDG_DATA_HOME, "vad.orovadozarezavid.ovivero", leftover), { force: true });
  }
  s = await openProgram(ctx, { printer: "TestZebra" });
  try {
    await sleep(10000);
    const jobs = mine(queueJobs(ctx));
    const count = (status) => jobs.filter((j) => j.status === status).length;
    assert.equal(count("printing"), 0, "a job cut off while printing is uncertain after the restart");
    assert.equal(atKill.filter((j) => j.status === "printing").length, count("uncertain"));
    assert.ok(count("submitted") <= acceptedBefore && acceptedBefore <= count("submitted") + count("uncertain"), `${acceptedBefore} accepted`);
    assert.equal(acceptedLines(s), 0, "nothing prints by itself after the restart");
    assert.equal(await s.execute(`return document.getElementById("real-auto-print").checked`), true, "Auto Print stays on");
    const rows = await s.execute(`return [...document.querySelectorAll(".queue-item")].filter((r) => /Check printer — outcome unknown/.test(r.textContent)).length`);
    assert.equal(rows, count("uncertain"));
    assert.equal(new Set(jobs.filter((j) => j.cupsJobId).map((j) => j.cupsJobId)).size, count("submitted"));
  } finally {
    await s.end();
  }
});
