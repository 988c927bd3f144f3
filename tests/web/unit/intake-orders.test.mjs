import assert from "node:assert/strict";
import { test } from "node:test";

import { parseImport, walkDrain } from "../../../web/src/intake/order-jobs.js";

const NOW = 1_750_000_000_000;
const order = (orderId, extra = {}) => ({ orderId, buyer: "Ann", item: "Mug", type: "sale", createdAt: 1_700_000_000_000, ...extra });
const job = (id, extra = {}) => ({ id, buyer: "B", item: "I", status: "pending", ...extra });
const fill = (n) => Array.from({ length: n }, (_, i) => job(`F${i}`));

test("simulated drain: filters, times, giveaway prefix and what is acknowledged", () => {
  const orders = [
    order("SIM-123"), // too few digits: passed over
    order("sim-1234"),
    { orderId: 12345678 },
    order("SIM-0001", { buyer: 5 }), // already queued: acknowledged whatever its fields
    order("SIM-1000", { createdAt: 1_600_000_000_000 }),
    order("SIM-1001", { createdAt: 1_600_000_000_001, type: "giveaway", buyer: "", item: "" }),
    order("SIM-1002", { type: "auction" }),
    order("SIM-1003", { createdAt: null }),
    order("SIM-1004", { item: ["x"] }),
    order("SIM-1000"), // twice in one drain: the second is already queued
  ];
  const { ackIds, newJobs, full } = walkDrain("simulated", orders, [job("SIM-0001")], NOW);
  assert.equal(full, false);
  assert.deepEqual(ackIds, ["SIM-0001", "SIM-1000", "SIM-1001", "SIM-1003", "SIM-1000"]);
  assert.deepEqual(newJobs, [
    { id: "SIM-1000", buyer: "Ann", item: "Mug", status: "pending", createdAt: NOW, simulated: true },
    { id: "SIM-1001", buyer: "", item: "GIVEAWAY · ", status: "pending", createdAt: 1_600_000_000_001, simulated: true },
    { id: "SIM-1003", buyer: "Ann", item: "Mug", status: "pending", createdAt: NOW, simulated: true },
  ]);
});

test("real drain: filters, null time, reprint originals count as queued, cuts of 100 and 250", () => {
  const long = { buyer: "b".repeat(120), item: "i".repeat(300) };
  const orders = [
    order("1234567"), order("123456789012345678901"), order("12345678a"),
    order("11111111", { buyer: "" }),
    order("22222222"), // original of a reprint in the queue
    order("33333333", { createdAt: undefined, type: "giveaway", ...long }),
    order("44444444", { createdAt: 0 }),
    order("55555555", { type: "Sale" }),
  ];
  const sales = [job("REPRINT-1-a", { originalOrderId: "22222222", reprint: true })];
  const { ackIds, newJobs } = walkDrain("real", orders, sales, NOW);
  assert.deepEqual(ackIds, ["22222222", "33333333", "44444444"]);
  assert.deepEqual(newJobs, [
    { id: "33333333", buyer: "b".repeat(100), item: `GIVEAWAY · ${"i".repeat(250)}`, status: "pending", createdAt: null, receivedAt: NOW, source: "whatnot-verified-api" },
    { id: "44444444", buyer: "Ann", item: "Mug", status: "pending", createdAt: null, receivedAt: NOW, source: "whatnot-verified-api" },
  ]);
});

test("a full queue stops the walk at the first new order; earlier ones and duplicates are acknowledged", () => {
  const sales = fill(999);
  const orders = [order("10000001"), order("10000002"), order("F5"), order("10000003")];
  const result = walkDrain("real", [orders[0], orders[1], order("10000003")], sales, NOW);
  assert.deepEqual(result.ackIds, ["10000001"]);
  assert.deepEqual(result.newJobs.map((j) => j.id), ["10000001"]);
  assert.equal(result.full, true);
  const sim = walkDrain("simulated", [order("SIM-0001"), order("SIM-0002")], fill(1000), NOW);
  assert.deepEqual(sim, { ackIds: [], newJobs: [], full: true });
  assert.equal(orders.length, 4);
});

test("import table", () => {
  const text = (orders, format = "qvw-simulated-orders-v1") => JSON.stringify({ format, orders });
  const queued = [job("SIM-0001")];
  const fails = [
    ["not JSON", "{", /JSON/],
    ["wrong tag", text([], "qvw-real-orders-v1"), /^Not a valid Quorvane simulation export\.$/],
    ["orders not a list", JSON.stringify({ format: "qvw-simulated-orders-v1", orders: {} }), /^Not a valid Quorvane simulation export\.$/],
    ["a list at the top", "[]", /^Not a valid Quorvane simulation export\.$/],
    ["101 orders, all queued", text(Array.from({ length: 101 }, () => order("SIM-0001"))), /^Too many test orders\.$/],
    ["third id bad", text([order("SIM-1000"), order("SIM-1001"), order("SIM-12")]), /^Invalid simulated order\.$/],
    ["an entry that is no object", text([order("SIM-1000"), null]), /^Invalid simulated order\.$/],
    ["capacity", text([order("SIM-1000"), order("SIM-1001")]), /^Queue capacity is 1000\. No orders imported; clear completed jobs before trying again\.$/, 999],
  ];
  for (const [name, input, message, size = 0] of fails) {
    assert.throws(() => parseImport(input, size ? fill(size) : queued, NOW), { message }, name);
  }
  // The same new id twice: added once and counted once against the capacity.
  const twice = parseImport(text([order("SIM-1000"), order("SIM-1000", { buyer: "second" }), order("SIM-0001")]), [...fill(998), job("SIM-0001")], NOW);
  assert.deepEqual(twice.map((j) => [j.id, j.buyer]), [["SIM-1000", "Ann"]]);
  // Cuts never leave half a pair, so the store takes the job.
  const [emoji] = parseImport(text([order("SIM-1000", { buyer: `${"a".repeat(99)}😀`, item: "x\ud800" })]), [], NOW);
  assert.equal(emoji.buyer, "a".repeat(99));
  assert.equal(emoji.item, "x\ufffd");
});
