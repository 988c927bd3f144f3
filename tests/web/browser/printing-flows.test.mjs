// Printing flows in Chromium against a stand-in native side that can hold, fail or accept each call:
// the queue print's states and saves, reloads at each step, Auto Print with its confirmation and pause,
// the test print, the PDF export, the status refresh and the usage summary.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { printingNative } from "./fakes/printing-native.mjs";
import { openPage, usePageSuite } from "./harness.mjs";
import { installNativeStandIn } from "./native-stand-in.mjs";

const suite = usePageSuite({ before, after });
const UUID4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

const job = (id, more = {}) => ({ id, buyer: `Buyer ${id}`, item: `Item ${id}`, status: "pending", createdAt: 1_790_000_000_000 + Number(id.replace(/\D/g, "") || 0), ...more });
const order = (orderId, more = {}) => ({ orderId, buyer: `Buyer ${orderId}`, item: `Item ${orderId}`, type: "sale", createdAt: 1_790_000_500_000, ...more });

// The page on a stand-in native side. The sign-in client is stood in for too: its getAccessToken answers
// what sessionStorage "test-auth" says ("hold", "none", "reject:<message>", or a token), across reloads.
async function openPrinting(t, { jobs = [], storage = {}, auth = "token-1", printers } = {}) {
  const fake = printingNative({ jobs, printers });
  const opened = await openPage(suite.browser);
  t.after(async () => {
    await opened.context.close();
    fake.assertNoDoublePrint();
  });
  const { page } = opened;
  await page.addInitScript(
    ({ entries, mode }) => {
      if (!sessionStorage.getItem("test-seeded")) {
        sessionStorage.setItem("test-seeded", "1");
        sessionStorage.setItem("test-auth", mode);
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }
      const auth = Object.freeze({
        getAccessToken() {
          const m = sessionStorage.getItem("test-auth");
          if (m === "hold") return new Promise(() => {});
          if (m === "none") return Promise.resolve(null);
          if (m.startsWith("reject:")) return Promise.reject(new Error(m.slice(7)));
          return Promise.resolve(m);
        },
      });
      Object.defineProperty(window, "tovikLabelAuth", { configurable: false, get: () => auth, set: () => {} });
    },
    { entries: storage, mode: auth },
  );
  opened.native = await installNativeStandIn(page, fake.commands);
  opened.fake = fake;
  await page.goto(suite.server.url);
  await ready(page);
  return opened;
}

async function ready(page) {
  await page.waitForFunction(() => {
    const list = document.getElementById("printer-select");
    return list && !list.disabled && list.value !== "" && /Native queue ready/.test(document.getElementById("queue-status")?.textContent ?? "");
  });
}

const setAuth = (page, mode) => page.evaluate((m) => sessionStorage.setItem("test-auth", m), mode);
const text = (page, id) => page.evaluate((i) => document.getElementById(i)?.textContent ?? null, id);
const stored = (fake, id) => fake.store.jobs.find((j) => j.id === id);

function clickRow(page, id, label) {
  return page.evaluate(
    ([jobId, name]) => {
      const row = document.querySelector(`.queue-item[data-id="${CSS.escape(jobId)}"]`);
      const button = [...(row?.querySelectorAll("button") ?? [])].find((b) => b.textContent === name);
      if (!button) throw new Error(`no ${name} button on ${jobId}`);
      button.click();
    },
    [id, label],
  );
}

test("a queue print saves printing first, its request id before the call, and settles submitted once", async (t) => {
  const { page, fake } = await openPrinting(t, { jobs: [job("10000001"), job("10000002")] });
  const gate = fake.print.hold();
  await clickRow(page, "10000001", "Print label");
  await until("the held call", () => gate.entered);
  const call = fake.submits()[0];
  const atCall = call.jobsAtCall.find((j) => j.id === "10000001");
  assert.equal(atCall.status, "printing");
  assert.match(atCall.printRequestId, UUID4);
  assert.equal(call.requestId, atCall.printRequestId);
  assert.equal(call.printer, "TestPDF");
  assert.ok(Number.isInteger(call.preparationMs) && Number.isInteger(call.pdfGenerationMs));
  assert.deepEqual(fake.store.saves.map((s) => s.find((j) => j.id === "10000001").status).slice(0, 1), ["printing"]);
  assert.equal(await text(page, "pdf-status"), "Preparing label…");
  // A second print while one runs is refused and sends nothing.
  await clickRow(page, "10000002", "Print label");
  assert.equal(fake.submits().length, 1);
  assert.match(await text(page, "queue-status"), /busy/);

  gate.accept("Linux native print request id is TovikLabel-77 (spooler accepted; physical output unverified)");
  await until("submitted", () => stored(fake, "10000001")?.status === "submitted");
  const saved = stored(fake, "10000001");
  assert.deepEqual([saved.printer, saved.cupsJobId, saved.cupsStatus], ["TestPDF", "TovikLabel-77", "queued"]);
  assert.ok(Math.abs(saved.submittedAt - Date.now()) < 60_000);
  assert.equal(
    await text(page, "queue-status"),
    "Job 10000001 submitted: Linux native print request id is TovikLabel-77 (spooler accepted; physical output unverified). Check the physical label.",
  );
  assert.match(await text(page, "usage-summary"), /^1 printer submissions this month · 1 lifetime · 0 reprints this month\./);
  const events = JSON.parse(await page.evaluate(() => localStorage.getItem("qvw-usage-events-v1")));
  assert.deepEqual([events.length, events[0].jobId, events[0].printer, events[0].kind], [1, "10000001", "TestPDF", "printer_submission_accepted"]);
  assert.match(events[0].eventId, UUID4);
  // The PDF that crossed the bridge is the exact label layout around a 600 x 300 JPEG.
  const pdf = Buffer.from(call.pdfBytes);
  assert.equal(pdf.subarray(0, 9).toString(), "%PDF-1.4\n");
  for (const [n, offset] of [[1, 9], [2, 58], [3, 115], [4, 244], [5, 323]]) assert.equal(pdf.subarray(offset, offset + 8).toString(), `${n} 0 obj\n`);
  assert.ok(pdf.toString("latin1").includes("/MediaBox [0 0 144 72]"));
  assert.ok(pdf.toString("latin1").includes("/Width 600 /Height 300"));
  assert.equal(pdf.subarray(-5).toString(), "%%EOF");
});

test("a reload at each step of a print leaves the job uncertain and it is never submitted again", async (t) => {
  const steps = [
    ["after the printing save", async ({ page }) => setAuth(page, "hold"), (fake) => stored(fake, "10000001").status === "printing"],
    ["during the native call", async ({ fake }) => fake.print.hold(), (fake) => fake.submits().length === 1],
    [
      "after acceptance, before the final save",
      async ({ fake }) => fake.holdSaveWhen((jobs) => jobs.some((j) => j.id === "10000001" && j.status === "submitted")),
      (fake) => fake.print.accepted.length === 1,
    ],
  ];
  for (const [name, arm, reached] of steps) {
    const { page, fake } = await openPrinting(t, { jobs: [job("10000001")] });
    await arm({ page, fake });
    await clickRow(page, "10000001", "Print label");
    await until(name, () => reached(fake));
    const submitsBefore = fake.submits().length;
    await setAuth(page, "token-1");
    await page.reload();
    await ready(page);
    assert.equal(stored(fake, "10000001").status, "uncertain", name);
    const row = await page.textContent('.queue-item[data-id="10000001"]');
    assert.match(row, /Check printer — outcome unknown/, name);
    assert.ok(!/Print label/.test(await page.innerText('.queue-item[data-id="10000001"]')), `${name}: no Print label button`);
    await sleep(300);
    assert.equal(fake.submits().length, submitsBefore, name);
  }
});

test("errors before the call fail the job, native errors after it are uncertain, the prefix means not submitted", async (t) => {
  const jobs = [job("10000001"), job("10000002"), job("10000003")];
  const { page, fake } = await openPrinting(t, { jobs });
  // The last save of a print comes just before its lock is released.
  const settled = async (id) => {
    await until(`${id} settled`, () => !["pending", "printing"].includes(stored(fake, id)?.status));
    await sleep(100);
  };

  fake.print.failNext("Selected printer is not installed on Linux.");
  await clickRow(page, "10000001", "Print label");
  await settled("10000001");
  assert.equal(stored(fake, "10000001").status, "uncertain");
  assert.equal(await text(page, "queue-status"), "Print outcome uncertain. Check for a physical label before reprinting. Selected printer is not installed on Linux.");

  fake.print.failNext("PDF_PREPARATION_NOT_SUBMITTED: raster lost");
  await clickRow(page, "10000002", "Print label");
  await settled("10000002");
  assert.equal(stored(fake, "10000002").status, "failed");
  assert.equal(await text(page, "queue-status"), "Print not submitted: PDF_PREPARATION_NOT_SUBMITTED: raster lost");
  // Printed again it sends the same request id and goes through.
  const firstId = fake.submits()[1].requestId;
  await clickRow(page, "10000002", "Print label");
  await until("reprinted", () => stored(fake, "10000002").status === "submitted");
  assert.equal(fake.submits()[2].requestId, firstId);

  await setAuth(page, "none");
  await clickRow(page, "10000003", "Print label");
  await settled("10000003");
  assert.equal(stored(fake, "10000003").status, "failed");
  assert.equal(await text(page, "queue-status"), "Print not submitted: Sign in to Tovik Label before printing.");
  assert.equal(fake.submits().length, 3);
});

test("Auto Print asks first: Cancel keeps it off; Enable turns it on; a drain while asking hands nothing over", async (t) => {
  const { page, fake } = await openPrinting(t, { jobs: [job("10000001")] });
  await page.click("#real-auto-print");
  await page.waitForSelector(".auto-print-overlay");
  const look = await page.evaluate(() => {
    const overlay = document.querySelector(".auto-print-overlay");
    const panel = overlay.firstElementChild;
    const o = getComputedStyle(overlay);
    const p = getComputedStyle(panel);
    return {
      focused: document.activeElement.textContent,
      texts: [...panel.children].map((c) => c.textContent),
      buttons: [...panel.querySelectorAll("button")].map((b) => b.textContent),
      background: o.backgroundColor,
      position: o.position,
      padding: o.padding,
      panel: [p.backgroundColor, p.color, p.padding, p.borderRadius, p.maxWidth],
      covers: overlay.getBoundingClientRect().width === innerWidth && overlay.getBoundingClientRect().height === innerHeight,
    };
  });
  assert.deepEqual(look, {
    focused: "Cancel",
    texts: [
      "Enable Automatic Printing?",
      "Tovik Label will automatically print NEW verified Whatnot orders to your selected printer. Existing orders will not print. Make sure your printer is online and loaded.",
      "CancelEnable Auto Print",
    ],
    buttons: ["Cancel", "Enable Auto Print"],
    background: "rgba(0, 0, 0, 0.65)",
    position: "fixed",
    padding: "20px",
    panel: ["rgb(255, 255, 255)", "rgb(34, 34, 34)", "25px", "12px", "420px"],
    covers: true,
  });
  // Escape does not close it; an order drained meanwhile stays manual.
  await page.keyboard.press("Escape");
  fake.inbox.real.push(order("20000001"));
  await until("the drain", () => stored(fake, "20000001"));
  assert.ok(await page.$(".auto-print-overlay"));
  const before = await text(page, "queue-status");
  await page.click("#auto-print-cancel");
  assert.equal(await page.$(".auto-print-overlay"), null);
  assert.equal(await page.isChecked("#real-auto-print"), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("tovik-label-real-auto-print-v1")), "false");
  assert.equal(await text(page, "queue-status"), before);
  assert.match(before, /Manual printing\./);

  await page.click("#real-auto-print");
  await page.click("#auto-print-enable");
  assert.equal(await page.isChecked("#real-auto-print"), true);
  assert.equal(await page.evaluate(() => localStorage.getItem("tovik-label-real-auto-print-v1")), "true");
  assert.equal(await text(page, "queue-status"), "Auto Print ON. New verified orders will print.");
  await sleep(300);
  assert.equal(fake.submits().length, 0, "jobs from before the switch never print");
  fake.inbox.real.push(order("20000002"));
  await until("the new order printed", () => stored(fake, "20000002")?.status === "submitted");
  assert.deepEqual(fake.submits().map((c) => c.jobsAtCall.find((j) => j.status === "printing").id), ["20000002"]);
  await page.uncheck("#real-auto-print");
  assert.equal(await text(page, "queue-status"), "Auto Print OFF.");
  assert.equal(await page.evaluate(() => localStorage.getItem("tovik-label-real-auto-print-v1")), "false");
});

test("stored on at load: earlier pending jobs stay manual; new orders print in order; the first failure pauses, no retry", async (t) => {
  const { page, fake } = await openPrinting(t, {
    jobs: [job("10000001", { source: "whatnot-verified-api", receivedAt: 1 })],
    storage: { "tovik-label-real-auto-print-v1": "true" },
  });
  assert.equal(await page.isChecked("#real-auto-print"), true);
  assert.equal(await page.$(".auto-print-overlay"), null);
  fake.print.acceptNext("Linux native print request id is TovikLabel-5 (spooler accepted; physical output unverified)");
  fake.print.failNext("Selected printer is not installed on Linux.");
  fake.inbox.real.push(order("20000001", { createdAt: 1_790_000_500_001 }), order("20000002", { createdAt: 1_790_000_500_002 }), order("20000003", { createdAt: 1_790_000_500_003 }));
  await until("the pause", async () => !(await page.isChecked("#real-auto-print")));
  await sleep(500);
  assert.deepEqual(fake.submits().map((c) => c.jobsAtCall.find((j) => j.status === "printing").id), ["20000001", "20000002"]);
  assert.deepEqual(["10000001", "20000001", "20000002", "20000003"].map((id) => stored(fake, id).status), ["pending", "submitted", "uncertain", "pending"]);
  assert.equal(
    await text(page, "queue-status"),
    "Print outcome uncertain. Check for a physical label before reprinting. Selected printer is not installed on Linux. Auto Print paused; check printer and this order before turning it on again.",
  );
  assert.equal(await page.evaluate(() => localStorage.getItem("tovik-label-real-auto-print-v1")), "false");
});

test("Print Test Label sends the previewed label with a fresh request id, changes no job, and reports", async (t) => {
  const { page, fake } = await openPrinting(t, { jobs: [job("10000001")] });
  const events = [];
  await page.exposeFunction("testPrintSeen", () => events.push(1));
  await page.evaluate(() => window.addEventListener("tovik-label-test-print-submitted", () => window.testPrintSeen()));
  await page.waitForFunction(() => document.getElementById("preview-area").classList.contains("has-raster"));
  const gate = fake.print.hold();
  await page.click("#print-test");
  await until("the call", () => gate.entered);
  assert.equal(await text(page, "pdf-status"), "Sending label to printer TestPDF…");
  assert.equal(await page.isDisabled("#print-test"), true);
  gate.accept("Linux native print request id is TovikLabel-9 (spooler accepted; physical output unverified)");
  await until("the report", async () => (await text(page, "pdf-status")).startsWith("✓"));
  assert.equal(await text(page, "pdf-status"), "✓ Label sent to TestPDF: Linux native print request id is TovikLabel-9 (spooler accepted; physical output unverified). Check the physical label.");
  assert.equal(await page.isDisabled("#print-test"), false);
  fake.print.failNext("Selected printer is not installed on Linux.");
  await page.click("#print-test");
  await until("the failure", async () => (await text(page, "pdf-status")).startsWith("Print test failed"));
  assert.equal(events.length, 1);
  const [first, second] = fake.submits();
  assert.match(first.requestId, UUID4);
  assert.notEqual(first.requestId, second.requestId);
  assert.equal(stored(fake, "10000001").status, "pending");
  assert.equal(await page.evaluate(() => localStorage.getItem("qvw-usage-events-v1")), null);
  // The test label is the preview's raster: the same JPEG bytes.
  const preview = await page.evaluate(() => document.getElementById("raster-label").src);
  const jpeg = Buffer.from(preview.slice(preview.indexOf(",") + 1), "base64");
  assert.deepEqual(Buffer.from(first.pdfBytes).subarray(474, 474 + jpeg.length), jpeg);
});

test("Generate PDF saves through the native side with the suggested name, and reports its refusals", async (t) => {
  const { page, fake, native } = await openPrinting(t);
  await page.evaluate(() => document.getElementById("pdf").click());
  await until("saved", async () => (await text(page, "pdf-status")).startsWith("✓"));
  assert.equal(await text(page, "pdf-status"), "✓ PDF saved to Downloads: quorvane-label-2x1in-test-1766900000000.pdf. No print job sent.");
  const saved = fake.journal.find((e) => e.command === "save_label_pdf");
  assert.equal(saved.suggestedName, "quorvane-label-2x1in-test.pdf");
  native.commands.save_label_pdf = () => null;
  await page.evaluate(() => document.getElementById("pdf").click());
  await until("cancelled", async () => (await text(page, "pdf-status")) === "PDF save cancelled. No print job sent.");
  await setAuth(page, "none");
  await page.evaluate(() => document.getElementById("pdf").click());
  await until("refused", async () => (await text(page, "pdf-status")) === "PDF generation failed: Sign in to Tovik Label before exporting labels.");
  await setAuth(page, "reject:Session expired. Please sign in again.");
  await page.evaluate(() => document.getElementById("pdf").click());
  await until("rejected", async () => (await text(page, "pdf-status")) === "PDF generation failed: Session expired. Please sign in again.");
});

test("the status refresh asks about submitted jobs, stamps printedAt once completed, and then stops asking", async (t) => {
  const submitted = (id, cupsJobId, cupsStatus) => job(id, { status: "submitted", printer: "TestPDF", cupsJobId, cupsStatus, source: "whatnot-verified-api", receivedAt: 1 });
  const { page, fake } = await openPrinting(t, {
    jobs: [submitted("10000001", "TovikLabel-1", "queued"), submitted("10000002", null, "unknown"), submitted("10000003", "TovikLabel-3", "queued")],
  });
  fake.setStatusReply((printer, jobId) => (jobId === "TovikLabel-1" ? "completed" : "printing"));
  await until("first pass", () => stored(fake, "10000001").cupsStatus === "completed", 5000);
  const first = stored(fake, "10000001");
  assert.ok(Math.abs(first.printedAt - Date.now()) < 60_000);
  assert.equal(stored(fake, "10000003").cupsStatus, "printing");
  const asked = fake.journal.filter((e) => e.command === "get_print_job_status").map((e) => e.jobId);
  assert.deepEqual(asked, ["TovikLabel-3", "TovikLabel-1"], "queue order: newest first");
  await sleep(5500);
  const later = fake.journal.filter((e) => e.command === "get_print_job_status").map((e) => e.jobId);
  assert.deepEqual(later.slice(2), ["TovikLabel-3"]);
  assert.equal(stored(fake, "10000001").printedAt, first.printedAt);
  assert.match(await page.textContent('.queue-item[data-id="10000001"]'), /Completed/);
});

test("a manual print still running when Auto Print reaches its next order: refused as busy, paused, nothing lost", async (t) => {
  const { page, fake } = await openPrinting(t, { jobs: [job("10000001")], storage: { "tovik-label-real-auto-print-v1": "true" } });
  const gate = fake.print.hold();
  await clickRow(page, "10000001", "Print label");
  await until("the manual print", () => gate.entered);
  fake.inbox.real.push(order("20000001"));
  await until("the pause", async () => !(await page.isChecked("#real-auto-print")));
  assert.equal(
    await text(page, "queue-status"),
    "Printer is busy. Job remains pending; print it manually after the current job. Auto Print paused; check printer and this order before turning it on again.",
  );
  gate.accept("Linux native print request id is TovikLabel-3 (spooler accepted; physical output unverified)");
  await until("the manual print's end", () => stored(fake, "10000001").status === "submitted");
  await sleep(300);
  assert.equal(stored(fake, "20000001").status, "pending");
  assert.equal(fake.submits().length, 1);
  assert.equal(await page.evaluate(() => localStorage.getItem("tovik-label-real-auto-print-v1")), "false");
});

test("the simulation switch says what it does and is off at every load; Print Preview opens the print dialog", async (t) => {
  const { page } = await openPrinting(t);
  await page.evaluate(() => {
    window.__printed = 0;
    window.print = () => (window.__printed += 1);
  });
  await page.evaluate(() => document.getElementById("auto-print").click());
  assert.equal(await text(page, "queue-status"), "Simulation auto-print enabled for NEW simulated wins only. Existing jobs will not print.");
  await page.evaluate(() => document.getElementById("auto-print").click());
  assert.equal(await text(page, "queue-status"), "Simulation auto-print disabled.");
  await page.evaluate(() => document.getElementById("auto-print").click());
  await page.click("#print");
  assert.equal(await page.evaluate(() => window.__printed), 1);
  await page.reload();
  await ready(page);
  assert.equal(await page.evaluate(() => document.getElementById("auto-print").checked), false);
});

test("a usage log that cannot be written leaves the print submitted and Auto Print running", async (t) => {
  const { page, fake } = await openPrinting(t, { storage: { "tovik-label-real-auto-print-v1": "true" } });
  await page.evaluate(() => {
    const set = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key, value) {
      if (key === "qvw-usage-events-v1") throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
      return set.call(this, key, value);
    };
  });
  fake.inbox.real.push(order("20000001"), order("20000002", { createdAt: 1_790_000_500_009 }));
  await until("both printed", () => ["20000001", "20000002"].every((id) => stored(fake, id)?.status === "submitted"));
  assert.match(await text(page, "queue-status"), /^Print accepted but usage accounting failed: QuotaExceededError/);
  assert.equal(await page.isChecked("#real-auto-print"), true);
  assert.equal(fake.submits().length, 2);
});

test("signed out under Auto Print: the order fails unsubmitted and Auto Print pauses", async (t) => {
  const { page, fake } = await openPrinting(t, { auth: "none", storage: { "tovik-label-real-auto-print-v1": "true" } });
  fake.inbox.real.push(order("20000001"), order("20000002", { createdAt: 1_790_000_500_009 }));
  await until("the pause", async () => !(await page.isChecked("#real-auto-print")));
  await sleep(200);
  assert.equal(
    await text(page, "queue-status"),
    "Print not submitted: Sign in to Tovik Label before printing. Auto Print paused; check printer and this order before turning it on again.",
  );
  assert.deepEqual([stored(fake, "20000001").status, stored(fake, "20000002").status], ["failed", "pending"], "arrival order; no retry");
  assert.equal(fake.submits().length, 0);
});
