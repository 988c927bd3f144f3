import assert from "node:assert/strict";
import { test } from "node:test";

import { planReviewAdd, reviewPreview, reviewRows } from "../../../web/src/intake/historical-review.js";
import { reviewJob } from "../../../web/src/intake/order-jobs.js";

const entry = (orderId, extra = {}) => ({ orderId, buyer: "Ann", item: "Mug", type: "sale", price: "$5", status: "paid", ...extra });
const review = (orders) => ({ format: "qvw-historical-review-v1", orders });

test("review rows: what is listed, what each row says, what is selectable", () => {
  const rows = reviewRows(review([
    entry("1234", { classification: "new", type: "giveaway" }),
    entry("1234", { buyer: "repeat" }),
    entry("123"),
    entry("123456789012345678901"),
    entry("5678", { buyer: 1 }),
    entry("9999", { price: undefined, status: "", item: "i".repeat(300) }),
    entry("8888", { price: 12.5, status: { a: 1 }, classification: "NEW" }),
    "junk",
  ]));
  assert.deepEqual(rows.map((r) => [r.title, r.detail, r.selectable]), [
    ["Ann · GIVEAWAY", "Mug · Order 1234 · $5 · paid", true],
    ["Ann · SALE", `${"i".repeat(250)} · Order 9999 ·  · `, false],
    ["Ann · SALE", "Mug · Order 8888 · 12.5 · [object Object]", false],
  ]);
  assert.deepEqual(reviewPreview(rows[0].entry), { id: "1234", buyer: "Ann", item: "GIVEAWAY · Mug" });
});

test("review refusals", () => {
  const bad = [null, [], review({}), { format: "x", orders: [] }, review(Array.from({ length: 101 }, (_, i) => entry(String(1000 + i))))];
  for (const payload of bad) assert.throws(() => reviewRows(payload), { message: "Invalid historical review export (maximum 100 orders)." });
  assert.throws(() => reviewRows(review([entry("12")])), { message: "No valid historical orders found." });
});

test("adding reviewed orders: nothing checked, all queued, capacity, and the jobs made", () => {
  const job = (id) => ({ id, buyer: "B", status: "pending" });
  assert.deepEqual(planReviewAdd([], []), { error: "Select NEW orders first." });
  assert.deepEqual(planReviewAdd([entry("1234")], [job("1234")]), {
    error: "Selected orders are already queued. No duplicates added. Find them in the print queue below.",
  });
  assert.deepEqual(planReviewAdd([entry("1234"), entry("5678")], Array.from({ length: 999 }, (_, i) => job(`F${i}`))), { error: "Queue full. No orders added." });
  assert.deepEqual(planReviewAdd([entry("1234"), entry("5678")], [job("5678")]).kept.map((e) => e.orderId), ["1234"]);
  assert.deepEqual(reviewJob(entry("1234", { type: "giveaway" }), 7), {
    id: "1234", buyer: "Ann", item: "GIVEAWAY · Mug", status: "pending", createdAt: 7, source: "whatnot-manual-review",
  });
});
