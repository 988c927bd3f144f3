import assert from "node:assert/strict";
import test from "node:test";

import { PAUSE_TEXT, createAutoPrintRunner } from "../../../web/src/printing/auto-print.js";
import { TEXTS, createQueuePrinter, createTestPrinter } from "../../../web/src/printing/print-flow.js";
import { errorText, printerJobId } from "../../../web/src/printing/print-result.js";
import { createStatusRefresh } from "../../../web/src/printing/status-refresh.js";
import { USAGE_KEY, recordPrintSubmission, usageEvents, usageSummaryText } from "../../../web/src/printing/usage-log.js";

const RESULT = "Linux native print request id is TovikLabel-42 (spooler accepted; physical output unverified)";

test("the printer job id is the first match of the request-id pattern", () => {
  for (const [text, id] of [
    [RESULT, "TovikLabel-42"],
    ["Windows native print request id is TovikLabel-7 (x)", "TovikLabel-7"],
    ["request id is a.b_c-d-19 and request id is Z-1", "a.b_c-d-19"],
    ["request id is TovikLabel-", null],
    ["request id is -5", null],
    ["OK", null],
    ["", null],
  ]) {
    assert.equal(printerJobId(text), id, text);
  }
  assert.equal(errorText("plain"), "plain");
  assert.equal(errorText(new Error("thrown")), "thrown");
  assert.equal(errorText(42), "42");
});

function storage(limit = Infinity) {
  const map = new Map();
  return {
    map,
    getItem: (k) => (map.has(k) ? map.get(k) : null),
    setItem: (k, v) => {
      if (String(v).length > limit) throw new Error("QuotaExceededError: the quota has been exceeded.");
      map.set(k, String(v));
    },
  };
}

// A queue printer over a small in-memory queue; `native` decides each submit_label_pdf call.
function harness({ jobs = [{ id: "1001", buyer: "Ann", item: "Mug", status: "pending" }], size = [2, 1], printer = "TestPDF", ...over } = {}) {
  const h = {
    sales: jobs.map((j) => ({ ...j })),
    saves: [],
    statuses: [],
    calls: [],
    usage: [],
    healthy: true,
    saveOutcomes: [],
    native: async () => RESULT,
    token: async () => "token-1",
    pdf: async () => [37, 80, 68, 70, 45],
  };
  let ids = 0;
  h.printer = createQueuePrinter({
    queueHealthy: () => h.healthy,
    findJob: (id) => h.sales.find((j) => j.id === id),
    persistQueue: async () => {
      h.saves.push(structuredClone(h.sales));
      return h.saveOutcomes.length ? h.saveOutcomes.shift() : true;
    },
    renderQueue: () => {},
    selectedPrinter: () => printer,
    labelSize: () => size,
    generatePdf: (job, s) => h.pdf(job, s),
    nativeCall: () => (command, args) => {
      h.calls.push({ command, args });
      return h.native(args);
    },
    accessToken: () => h.token(),
    newRequestId: () => `00000000-0000-4000-8000-00000000000${++ids}`,
    mono: () => 0,
    now: () => 1_800_000_000_000,
    setStatus: (t) => h.statuses.push(t),
    log: () => {},
    recordUsage: (job, p, receipt) => h.usage.push([job.id, p, receipt]),
    ...over,
  });
  return h;
}

const statusOf = (h, i = 0) => h.sales[i].status;

test("print outcomes: status, status text, saves, submissions and result", async () => {
  const prefix = "PDF_PREPARATION_NOT_SUBMITTED: canvas lost";
  const cases = [
    // name, setup, final status, text (start), submit calls, result
    ["accepted", {}, "submitted", `Job 1001 submitted: ${RESULT}. Check the physical label.`, 1, true],
    ["no printer", { printer: "" }, "pending", TEXTS.noPrinter, 0, false],
    ["2 x 1.25", { size: [2, 1.25] }, "pending", TEXTS.notTwoByOne, 0, false],
    ["already submitted", { jobs: [{ id: "1001", buyer: "A", status: "submitted" }] }, "submitted", TEXTS.mayHavePrinted, 0, false],
    ["uncertain", { jobs: [{ id: "1001", buyer: "A", status: "uncertain" }] }, "uncertain", TEXTS.mayHavePrinted, 0, false],
    ["signed out", { token: async () => null }, "failed", "Print not submitted: Sign in to Tovik Label before printing.", 0, false],
    ["token rejects", { token: async () => Promise.reject("Session expired. Please sign in again.") }, "failed", "Print not submitted: Session expired. Please sign in again.", 0, false],
    ["no PDF", { pdf: async () => null }, "failed", "Print not submitted: PDF preparation failed", 0, false],
    ["PDF throws", { pdf: async () => { throw new Error("Label raster is not a JPEG (data:image/png;base64,)"); } }, "failed", "Print not submitted: Label raster is not a JPEG", 0, false],
    ["native refuses the printer", { native: async () => Promise.reject("Selected printer is not installed on Linux.") }, "uncertain", "Print outcome uncertain. Check for a physical label before reprinting. Selected printer is not installed on Linux.", 1, false],
    ["native says nothing was submitted", { native: async () => Promise.reject(prefix) }, "failed", `Print not submitted: ${prefix}`, 1, false],
    ["accepted without an id", { native: async () => "OK" }, "submitted", "Job 1001 submitted: OK. Check the physical label.", 1, true],
  ];
  for (const [name, setup, status, text, submits, result] of cases) {
    const { jobs, size, printer, ...rest } = setup;
    const h = harness({ jobs, size, printer });
    Object.assign(h, rest);
    assert.equal(await h.printer.printQueuedJob(h.sales[0]), result, name);
    assert.equal(statusOf(h), status, name);
    assert.ok(h.statuses.at(-1).startsWith(text), `${name}: ${h.statuses.at(-1)}`);
    assert.equal(h.calls.length, submits, name);
    assert.equal(h.printer.isBusy(), false, name);
    if (h.saves.length) assert.equal(h.saves[0][0].status, "printing", `${name}: printing saved first`);
    if (submits) {
      // The save just before the call holds the job printing with its request id.
      const before = h.saves[1][0];
      assert.equal(before.status, "printing", name);
      assert.equal(before.printRequestId, h.calls[0].args.requestId, name);
    }
  }
});

test("an accepted print stores the printer job, the printer read once, and one usage record", async () => {
  let reads = 0;
  const h = harness({ selectedPrinter: () => (reads++ === 0 ? "TestZebra" : "") });
  assert.equal(await h.printer.printQueuedJob({ id: "1001" }), true, "looked up by id in the live queue");
  const job = h.sales[0];
  assert.deepEqual(
    { printer: job.printer, cupsJobId: job.cupsJobId, cupsStatus: job.cupsStatus, submittedAt: job.submittedAt },
    { printer: "TestZebra", cupsJobId: "TovikLabel-42", cupsStatus: "queued", submittedAt: 1_800_000_000_000 },
  );
  assert.equal(h.calls[0].args.printer, "TestZebra");
  assert.deepEqual(Object.keys(h.calls[0].args), ["printer", "pdfBytes", "accessToken", "requestId", "preparationMs", "pdfGenerationMs"]);
  assert.deepEqual(h.usage, [["1001", "TestZebra", RESULT]]);
  assert.deepEqual(h.saves.map((s) => s[0].status), ["printing", "printing", "submitted"]);
  const missing = harness();
  assert.equal(await missing.printer.printQueuedJob({ id: "9999", status: "pending" }), false);
  assert.deepEqual([missing.statuses, missing.saves.length], [[TEXTS.notInQueue], 0]);
});

test("a failed job printed again sends its first request id; a new job gets a new one", async () => {
  const h = harness({ jobs: [{ id: "1", buyer: "A", status: "pending" }, { id: "2", buyer: "B", status: "pending" }] });
  h.native = async () => Promise.reject("PDF_PREPARATION_NOT_SUBMITTED: x");
  await h.printer.printQueuedJob(h.sales[0]);
  h.native = async () => RESULT;
  await h.printer.printQueuedJob(h.sales[0]);
  await h.printer.printQueuedJob(h.sales[1]);
  const ids = h.calls.map((c) => c.args.requestId);
  assert.equal(ids[0], ids[1]);
  assert.notEqual(ids[1], ids[2]);
  assert.equal(h.saves.filter((s) => s[0].printRequestId === ids[0]).length >= 3, true);
});

test("save failures: printing save, request-id save, final save", async () => {
  const first = harness();
  first.saveOutcomes = [false];
  assert.equal(await first.printer.printQueuedJob(first.sales[0]), false);
  assert.deepEqual([statusOf(first), first.calls.length, first.printer.isBusy()], ["pending", 0, false]);

  const second = harness();
  second.saveOutcomes = [true, false, false];
  assert.equal(await second.printer.printQueuedJob(second.sales[0]), false);
  assert.deepEqual([statusOf(second), second.calls.length], ["failed", 0]);
  assert.deepEqual(second.statuses, ["Print not submitted: Could not save print request ID. Nothing submitted.", TEXTS.manualReview]);

  const last = harness();
  last.saveOutcomes = [true, true, false];
  assert.equal(await last.printer.printQueuedJob(last.sales[0]), true, "accepted stays accepted");
  assert.deepEqual([statusOf(last), last.statuses.at(-1)], ["submitted", TEXTS.manualReview]);
});

test("nothing after acceptance turns a print uncertain; a second print while one runs is refused", async () => {
  const h = harness({ recordUsage: () => { throw new Error("QuotaExceededError: full"); }, log: () => { throw new Error("console gone"); } });
  assert.equal(await h.printer.printQueuedJob(h.sales[0]), true);
  assert.equal(statusOf(h), "submitted");
  assert.equal(h.statuses.at(-1), "Print accepted but usage accounting failed: Error: QuotaExceededError: full");

  const held = harness({ jobs: [{ id: "1", buyer: "A", status: "pending" }, { id: "2", buyer: "B", status: "pending" }] });
  let release;
  held.native = () => new Promise((r) => (release = r));
  const running = held.printer.printQueuedJob(held.sales[0]);
  await new Promise((r) => setImmediate(r));
  assert.equal(await held.printer.printQueuedJob(held.sales[0]), false);
  assert.equal(await held.printer.printQueuedJob(held.sales[1]), false);
  assert.deepEqual(held.statuses.slice(-2), [TEXTS.busy, TEXTS.busy]);
  release(RESULT);
  assert.equal(await running, true);
  assert.equal(held.calls.length, 1);
  held.healthy = false;
  assert.equal(await held.printer.printQueuedJob(held.sales[1]), false);
  assert.equal(held.statuses.at(-1), TEXTS.notReady);
});

test("the test print: texts in order, a fresh request id each time, the event only on acceptance", async () => {
  const statuses = [];
  const events = [];
  const enabled = [];
  let outcome = async () => RESULT;
  const calls = [];
  let ids = 0;
  const deps = {
    selectedPrinter: () => "TestPDF",
    labelSize: () => [2, 1],
    generatePdf: async () => [1, 2, 3],
    nativeCall: () => (command, args) => (calls.push(args), outcome()),
    accessToken: async () => "t",
    newRequestId: () => `id-${++ids}`,
    mono: () => 0,
    setStatus: (t) => statuses.push(t),
    setButtonEnabled: (v) => enabled.push(v),
    submitted: () => events.push("submitted"),
  };
  const testPrint = createTestPrinter(deps);
  await testPrint();
  outcome = async () => Promise.reject("Selected printer is not installed on Linux.");
  await testPrint();
  assert.deepEqual(statuses, [
    "Preparing one test label for TestPDF…",
    "Sending label to printer TestPDF…",
    `✓ Label sent to TestPDF: ${RESULT}. Check the physical label.`,
    "Preparing one test label for TestPDF…",
    "Sending label to printer TestPDF…",
    "Print test failed: Selected printer is not installed on Linux.",
  ]);
  assert.deepEqual(events, ["submitted"]);
  assert.deepEqual(enabled, [false, true, false, true]);
  assert.deepEqual(calls.map((c) => c.requestId), ["id-1", "id-2"]);
  const refusals = [];
  await createTestPrinter({ ...deps, labelSize: () => [2, 1.25], setStatus: (t) => refusals.push(t) })();
  await createTestPrinter({ ...deps, selectedPrinter: () => "", setStatus: (t) => refusals.push(t) })();
  await createTestPrinter({ ...deps, generatePdf: async () => null, setStatus: (t) => refusals.push(t) })();
  await createTestPrinter({ ...deps, accessToken: async () => null, setStatus: (t) => refusals.push(t) })();
  assert.deepEqual(refusals, [
    "Direct print testing currently supports 2 × 1 inch labels only. Select that size first.",
    "Select an installed printer first.",
    "Preparing one test label for TestPDF…",
    "PDF preparation failed; nothing printed.",
    "Preparing one test label for TestPDF…",
    "Print test failed: Sign in to Tovik Label before printing.",
  ]);
});

function runner({ on = true, results = [] } = {}) {
  const r = { on, printed: [], paused: 0, redraws: 0, sales: [] };
  r.auto = createAutoPrintRunner({
    isOn: () => r.on,
    findJob: (id) => r.sales.find((j) => j.id === id),
    printQueuedJob: async (job) => {
      r.printed.push(job.id);
      await new Promise((res) => setImmediate(res));
      const ok = results.length ? results.shift() : true;
      job.status = ok ? "submitted" : "failed";
      return ok;
    },
    pause: () => {
      r.on = false;
      r.paused += 1;
    },
    redrawPreview: () => (r.redraws += 1),
  });
  return r;
}
const verified = (id, more = {}) => ({ id, buyer: "B", status: "pending", source: "whatnot-verified-api", ...more });
const idle = (r) => new Promise((res) => { const t = () => (r.auto.isRunning() ? setImmediate(t) : res()); t(); });

test("Auto Print prints verified pending jobs in arrival order, once, and redraws the preview once", async () => {
  const r = runner();
  r.sales = [verified("1"), verified("2"), verified("3", { reprint: true }), { id: "4", status: "pending" }, verified("5")];
  r.auto.enqueueVerifiedAutoPrint([r.sales[0], r.sales[1], r.sales[0]]);
  r.auto.enqueueVerifiedAutoPrint([r.sales[2], r.sales[3], r.sales[4], verified("6", { status: "submitted" })]);
  await idle(r);
  assert.deepEqual(r.printed, ["1", "2", "5"]);
  assert.equal(r.redraws, 1);
  const off = runner({ on: false });
  off.auto.enqueueVerifiedAutoPrint([verified("1")]);
  await idle(off);
  assert.deepEqual([off.printed, off.auto.pending()], [[], []]);
});

test("the first failure pauses Auto Print with no retry; the list is emptied; turning off stops the rest", async () => {
  const r = runner({ results: [true, false, true] });
  r.sales = ["1", "2", "3", "4"].map((id) => verified(id));
  r.auto.enqueueVerifiedAutoPrint(r.sales);
  await idle(r);
  assert.deepEqual(r.printed, ["1", "2"]);
  assert.deepEqual([r.paused, r.auto.pending(), r.redraws], [1, [], 1]);
  assert.equal(PAUSE_TEXT, " Auto Print paused; check printer and this order before turning it on again.");

  const s = runner();
  s.sales = ["1", "2", "3"].map((id) => verified(id));
  s.auto.enqueueVerifiedAutoPrint(s.sales);
  s.on = false; // while the first print runs
  await idle(s);
  assert.deepEqual(s.printed, ["1"]);

  // A runner whose pause throws still ends and can run again.
  const t = createAutoPrintRunner({ isOn: () => true, findJob: () => undefined, printQueuedJob: async () => false, pause: () => { throw new Error("storage"); }, redrawPreview: () => {}, log: () => {} });
  t.enqueueVerifiedAutoPrint([verified("1")]);
  await new Promise((res) => setTimeout(res, 5));
  assert.equal(t.isRunning(), false);
});

test("usage log: every field, lifetime and this month's counts, a reprint counted twice, unreadable storage", () => {
  const store = storage();
  let n = 0;
  const clock = { uuid: () => `uuid-${++n}`, now: () => Date.UTC(2026, 11, 28, 9, 30, 0, 5) };
  recordPrintSubmission(store, { id: "1001", buyer: "A" }, "TestPDF", "x".repeat(400), clock);
  recordPrintSubmission(store, { id: "REPRINT-1-a", originalOrderId: "1001", reprint: true, simulated: true }, "TestPDF", RESULT, clock);
  const events = usageEvents(store);
  assert.deepEqual(events[0], {
    eventId: "uuid-1", schemaVersion: 1, kind: "printer_submission_accepted", accountId: null, deviceId: null,
    jobId: "1001", originalOrderId: "1001", reprint: false, simulated: false, printer: "TestPDF",
    receipt: "x".repeat(300), at: "2026-12-28T09:30:00.005Z", synced: false,
  });
  assert.deepEqual([events[1].originalOrderId, events[1].reprint, events[1].simulated], ["1001", true, true]);
  store.map.set(USAGE_KEY, JSON.stringify([...events, { at: "2026-11-30T23:00:00.000Z", reprint: true }, { at: 5 }]));
  assert.equal(
    usageSummaryText(usageEvents(store), new Date(2026, 11, 28)),
    "2 printer submissions this month · 4 lifetime · 1 reprints this month. Local prototype only; physical prints not verified.",
  );
  for (const bad of ["{", '{"a":1}', "null"]) {
    store.map.set(USAGE_KEY, bad);
    assert.deepEqual(usageEvents(store), [], bad);
  }
  assert.deepEqual(usageEvents({ getItem: () => { throw new Error("denied"); } }), []);
  const full = storage(10);
  assert.throws(() => recordPrintSubmission(full, { id: "1" }, "p", "r", clock), /QuotaExceeded/);
});

test("status refresh: eligible jobs one at a time in order, printedAt on the first completed, one save, skipped while running", async () => {
  const jobs = [
    { id: "a", status: "submitted", cupsJobId: "TovikLabel-1", printer: "P", cupsStatus: "queued" },
    { id: "b", status: "submitted", cupsJobId: null, printer: "P", cupsStatus: "unknown" },
    { id: "c", status: "submitted", cupsJobId: "TovikLabel-3", printer: "P", cupsStatus: "completed", printedAt: 5 },
    { id: "d", status: "uncertain", cupsJobId: "TovikLabel-4", printer: "P" },
    { id: "e", status: "submitted", cupsJobId: "TovikLabel-5", printer: "P", cupsStatus: "printing" },
    { id: "f", status: "submitted", cupsJobId: "TovikLabel-6", printer: "P", cupsStatus: "queued" },
  ];
  const replies = { "TovikLabel-1": "completed", "TovikLabel-5": "printing", "TovikLabel-6": "boom" };
  const asked = [];
  const warnings = [];
  let inFlight = 0;
  let saves = 0;
  let gate = Promise.resolve();
  const refresh = createStatusRefresh({
    ready: () => true,
    jobs: () => jobs,
    nativeCall: () => async (command, { printer, jobId }) => {
      assert.equal(command, "get_print_job_status");
      assert.equal(printer, "P");
      inFlight += 1;
      assert.equal(inFlight, 1, "one query at a time");
      asked.push(jobId);
      await gate;
      inFlight -= 1;
      if (replies[jobId] === "boom") throw "Could not reach the scheduler";
      return replies[jobId];
    },
    persistQueue: async () => (saves += 1),
    renderQueue: () => {},
    now: () => 777,
    warn: (...args) => warnings.push(args),
  });
  let open;
  gate = new Promise((r) => (open = r));
  const pass = refresh();
  assert.equal(await refresh(), "skipped");
  open();
  assert.equal(await pass, "changed");
  assert.deepEqual(asked, ["TovikLabel-1", "TovikLabel-5", "TovikLabel-6"]);
  assert.deepEqual([jobs[0].cupsStatus, jobs[0].printedAt, jobs[2].printedAt, jobs[4].cupsStatus], ["completed", 777, 5, "printing"]);
  assert.deepEqual(warnings, [["Could not check print job", "f", "Could not reach the scheduler"]]);
  assert.equal(saves, 1);
  asked.length = 0;
  assert.equal(await refresh(), "unchanged");
  assert.deepEqual(asked, ["TovikLabel-5", "TovikLabel-6"]);
  assert.equal(saves, 1);
});
