import assert from "node:assert/strict";
import { test } from "node:test";

import { RECOVERED_ORDERS, migrateLegacy, repairPrinting } from "../../../web/src/queue/migration.js";
import { cutUnits, sortJobs, storeRuleBreak, storedSize, wellFormedValue } from "../../../web/src/queue/queue-rules.js";

const job = (id, extra = {}) => ({ id, buyer: "B", item: "I", status: "pending", ...extra });

test("sort: newest first, ties by id numeric-aware and descending, no time last", () => {
  const jobs = [
    job("SIM-0095", { createdAt: 5 }),
    job("x-null", { createdAt: null }),
    job("SIM-0102", { createdAt: 5 }),
    job("x-text", { createdAt: "9999999999999" }),
    job("new", { createdAt: 9 }),
    job("x-none"),
    job("REPRINT-2", { createdAt: 5 }),
    job("REPRINT-10", { createdAt: 5 }),
  ];
  assert.deepEqual(sortJobs(jobs).map((j) => j.id), ["new", "SIM-0102", "SIM-0095", "REPRINT-10", "REPRINT-2", "x-text", "x-null", "x-none"]);
});

test("text cuts never split a surrogate pair; lone surrogates become U+FFFD at any depth", () => {
  const emoji = "😀";
  assert.equal(cutUnits("a".repeat(99) + emoji, 100), "a".repeat(99));
  assert.equal(cutUnits("a".repeat(98) + emoji, 100), "a".repeat(98) + emoji);
  assert.equal(cutUnits("abc", 100), "abc");
  assert.deepEqual(wellFormedValue({ "k\ud800": ["x\udc00y", { n: 1, s: emoji }], ok: null }), { "k\ufffd": ["x\ufffdy", { n: 1, s: emoji }], ok: null });
});

test("the store's rules are checked before a save: ids, buyer, status, count and file size", () => {
  const cases = [
    [[job("A"), job("A ")], null],
    [[job("\u3000\u00a0 ")], "job"],
    [[job("A"), job("A")], "job"],
    [[{ id: "A", status: "pending" }], "job"],
    [[job("A", { status: "done" })], "job"],
    [Array.from({ length: 1001 }, (_, i) => job(String(i))), "limit"],
    [[job("A", { item: "x".repeat(8_388_608) })], "size"],
  ];
  for (const [jobs, expected] of cases) assert.equal(storeRuleBreak(jobs), expected, JSON.stringify(jobs).slice(0, 60));
  // The size counts UTF-8 bytes of the stored form.
  assert.equal(storedSize([]) , '{"schema_version":1,"revision":18446744073709551615,"jobs":[]}'.length);
  assert.equal(storedSize([{ b: "é" }]) - storedSize([{ b: "e" }]), 1);
});

test("migration table", () => {
  const builtInIds = RECOVERED_ORDERS.map((o) => o.id);
  const legacy = (records) => JSON.stringify(records);
  const ok = [
    ["no legacy data", null, builtInIds],
    ["legacy JSON that is not a list", '{"a":1}', builtInIds],
    ["legacy id equal to a built-in: the built-in wins", legacy([{ id: "SIM-0102", buyer: "Other", status: "failed" }, job("L1")]), [...builtInIds, "L1"]],
    ["first of equal legacy ids wins", legacy([job("L1", { buyer: "first" }), job("L1", { buyer: "second" })]), [...builtInIds, "L1"]],
    ["996 legacy records fill the queue to 1000", legacy(Array.from({ length: 996 }, (_, i) => job(`L${i}`))), null],
  ];
  for (const [name, text, ids] of ok) {
    const jobs = migrateLegacy(text);
    if (ids) assert.deepEqual(jobs.map((j) => j.id), ids, name);
    else assert.equal(jobs.length, 1000, name);
  }
  assert.equal(migrateLegacy(legacy([{ id: "SIM-0102", buyer: "Other", status: "failed" }])).find((j) => j.id === "SIM-0102").buyer, "RestartRecoveryTest");
  assert.equal(migrateLegacy(legacy([job("L1", { buyer: "first" }), job("L1", { buyer: "second" })]))[4].buyer, "first");
  assert.deepEqual(migrateLegacy(legacy([job("L\ud800", { extra: { keep: true } })]))[4], job("L\ufffd", { extra: { keep: true } }));

  const stops = [
    ["not JSON", "[{", /^Legacy queue is invalid; migration stopped without changes: .+/],
    ["record without text buyer", legacy([{ id: "L1", status: "pending" }]), /^Invalid legacy order; migration stopped$/],
    ["record with an unknown status", legacy([job("L1", { status: "done" })]), /^Invalid legacy order; migration stopped$/],
    ["record that is no object", legacy(["L1"]), /^Invalid legacy order; migration stopped$/],
    ["blank id", legacy([job(" \u3000")]), /^Invalid legacy order; migration stopped$/],
    ["bad record after a duplicate", legacy([job("L1"), job("L1", { status: 3 })]), /^Invalid legacy order; migration stopped$/],
    ["997 legacy records", legacy(Array.from({ length: 997 }, (_, i) => job(`L${i}`))), /^Migration exceeds 1000 orders$/],
    ["too large for the file", legacy([job("L1", { item: "x".repeat(8_400_000) })]), /^Invalid legacy order; migration stopped$/],
  ];
  for (const [name, text, message] of stops) assert.throws(() => migrateLegacy(text), { message }, name);
});

test("a job left printing is repaired to uncertain as a copy; nothing else changes", () => {
  const jobs = [job("A", { status: "printing", printRequestId: "r" }), job("B")];
  const repaired = repairPrinting(jobs);
  assert.deepEqual(repaired, [job("A", { status: "uncertain", printRequestId: "r" }), job("B")]);
  assert.equal(jobs[0].status, "printing");
  assert.equal(repairPrinting([job("B")]), null);
});
