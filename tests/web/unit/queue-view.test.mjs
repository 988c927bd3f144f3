import assert from "node:assert/strict";
import { test } from "node:test";

import { makeReprint, makeSimulatedSale, planRestore } from "../../../web/src/queue/queue-actions.js";
import { counters, countsLine, rowModel, showStartFrom, shownJobs, stateText } from "../../../web/src/queue/queue-view.js";

const job = (id, extra = {}) => ({ id, buyer: "B", item: "I", status: "pending", ...extra });
const verified = (id, extra) => job(id, { source: "whatnot-verified-api", receivedAt: 100, ...extra });

test("show start: absent, blank or not a number counts as 0", () => {
  for (const [text, start] of [[null, 0], ["", 0], ["abc", 0], ["NaN", 0], ["Infinity", 0], ["1700000000000", 1700000000000]]) {
    assert.equal(showStartFrom(text), start, String(text));
  }
});

test("counters count verified jobs that are no reprints", () => {
  const jobs = [
    verified("1", { receivedAt: 200 }),
    verified("2", { receivedAt: 50, status: "failed" }),
    verified("3", { status: "uncertain", cupsStatus: "completed", printedAt: 150 }),
    verified("4", { status: "submitted", cupsStatus: "completed", printedAt: 50 }),
    verified("5", { reprint: true, receivedAt: 200 }),
    job("6", { receivedAt: 200 }),
  ];
  assert.deepEqual(counters(jobs, 100), { orders: 3, printed: 1, pending: 1, errors: 2 });
});

test("counts line: the four states always, the optional ones in order, spaces left", () => {
  assert.equal(countsLine([]), "0 total · 0 pending · 0 submitted · 0 tested · 1000 spaces left");
  const jobs = ["pending", "printing", "uncertain", "failed", "failed", "tested", "submitted"].map((status, i) => job(String(i), { status }));
  assert.equal(countsLine(jobs), "7 total · 1 pending · 1 submitted · 1 tested · 2 failed · 1 check printer · 1 submitting · 993 spaces left");
  assert.match(countsLine(Array.from({ length: 1000 }, (_, i) => job(String(i)))), / · 0 spaces left$/);
});

test("views: outstanding jobs stay in the queue after New Show; completed ones from before move to history", () => {
  const jobs = [
    job("old-unknown", { status: "submitted", cupsStatus: "unknown", createdAt: 10 }),
    job("old-done", { status: "submitted", cupsStatus: "completed", createdAt: 10 }),
    job("old-tested", { status: "tested", createdAt: 10 }),
    job("new-done", { status: "submitted", cupsStatus: "completed", createdAt: 10, receivedAt: 500 }),
    job("no-time", { status: "tested" }),
  ];
  const ids = (start, history) => shownJobs(jobs, start, history).map((j) => j.id);
  assert.deepEqual(ids(100, false), ["old-unknown", "new-done"]);
  assert.deepEqual(ids(100, true), ["old-done", "old-tested", "no-time"]);
  assert.deepEqual(ids(0, true), []);
});

test("row texts and buttons", () => {
  const row = (j) => rowModel(j, "Jan 1");
  assert.deepEqual(row(job("7", { status: "pending" })), {
    buyer: "B", item: "I", order: "Order 7 · Jan 1", state: "Pending", buttons: ["Preview", "Print label", "Mark tested", "Reprint"],
  });
  assert.equal(row(job("R", { reprint: true, originalOrderId: "SIM-1" })).order, "Order SIM-1 · Reprint · Jan 1");
  const buttons = {
    tested: ["Preview", "Print label", "Retry", "Reprint"], failed: ["Preview", "Print label", "Retry", "Reprint"],
    printing: ["Preview", "Reprint"], submitted: ["Preview", "Reprint"], uncertain: ["Preview", "Reprint"],
  };
  for (const [status, expected] of Object.entries(buttons)) assert.deepEqual(row(job("1", { status })).buttons, expected, status);
  const texts = [
    [{ status: "tested" }, "Tested (simulation)"], [{ status: "printing" }, "Submitting…"],
    [{ status: "submitted" }, "Submitted to printer"], [{ status: "failed" }, "Print failed"],
    [{ status: "uncertain" }, "Check printer — outcome unknown"], [{ status: "odd" }, "odd"],
    [{ status: "submitted", cupsJobId: "P-1", cupsStatus: "queued" }, "Queued in print system"],
    [{ status: "submitted", cupsJobId: "P-1", cupsStatus: "offline" }, "Printer offline — job retained"],
    [{ status: "submitted", cupsJobId: "P-1", cupsStatus: "completed" }, "Completed"],
    [{ status: "submitted", cupsJobId: "P-1", cupsStatus: "unknown" }, "Printer status unknown"],
    [{ status: "submitted", cupsJobId: "P-1", cupsStatus: "held" }, "Submitted to printer"],
    [{ status: "submitted", cupsJobId: null, cupsStatus: "unknown" }, "Submitted to printer"],
  ];
  for (const [extra, text] of texts) assert.equal(stateText(job("1", extra)), text, JSON.stringify(extra));
});

test("reprint copy: print keys dropped, every other key kept, the first order named, a fresh id", () => {
  const original = job("SIM-1", {
    status: "submitted", createdAt: 1, simulated: true, printedAt: 5, source: "s", receivedAt: 2, extra: { deep: [1] },
    printRequestId: "r", submittedAt: 3, printer: "P", cupsJobId: "P-1", cupsStatus: "unknown",
  });
  const first = makeReprint(original, { now: 1000, ids: new Set() });
  assert.match(first.id, /^REPRINT-1000-[0-9a-z]{1,6}$/);
  assert.deepEqual({ ...first, id: "x" }, {
    id: "x", buyer: "B", item: "I", status: "pending", createdAt: 1000, simulated: true, printedAt: 5, source: "s",
    receivedAt: 2, extra: { deep: [1] }, originalOrderId: "SIM-1", reprint: true,
  });
  assert.notEqual(first.extra, original.extra);
  const second = makeReprint(first, { now: 2000, ids: new Set() });
  assert.equal(second.originalOrderId, "SIM-1");
  // A taken id draws a new suffix.
  const draws = [0.5, 0.5, 0.25];
  const taken = makeReprint(original, { now: 1, ids: new Set([`REPRINT-1-${(0.5).toString(36).slice(2, 8)}`]), random: () => draws.shift() });
  assert.equal(taken.id, `REPRINT-1-${(0.25).toString(36).slice(2, 8)}`);
});

test("Simulate Sale: the time as id, raised until unique; samples from the lists", () => {
  const sale = makeSimulatedSale({ now: 1700000000000, ids: new Set(["1700000000000", "1700000000001"]), random: () => 0.99 });
  assert.deepEqual(sale, { id: "1700000000002", buyer: "LuckyBidder", item: "Silver Bullion Round", status: "pending", createdAt: 1700000000000 });
});

test("restore plan", () => {
  const sales = [job("A")];
  const entry = (id, extra) => job(id, extra);
  assert.deepEqual(planRestore([entry("A"), entry("B", { status: "printing", z: 1 }), entry("B"), entry("C\ud800")], sales),
    [entry("B", { status: "uncertain", z: 1 }), entry("C\ufffd")]);
  assert.deepEqual(planRestore([entry("A")], sales), []);
  const refusals = [
    [[], "Backup is not an order list"],
    [{ schema_version: 1, revision: 3, jobs: [] }, "Backup is not an order list"],
    [[entry("B"), { id: "C", buyer: "x", status: "pending" }], "Invalid backup order"],
    [[entry("B"), null], "Invalid backup order"],
    [[entry(" \u00a0")], "Invalid backup order"],
    [[entry("B", { item: "x".repeat(8_400_000) })], "Invalid backup order"],
    [Array.from({ length: 1000 }, (_, i) => entry(`R${i}`)), "Queue capacity is 1000"],
  ];
  for (const [backup, message] of refusals) assert.throws(() => planRestore(backup, sales), { message }, message);
});
