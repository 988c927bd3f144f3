import assert from "node:assert/strict";
import test from "node:test";

import { dimensionsOf } from "../../../web/src/label/dimensions.js";
import { fitBlockSizes, fitLineSize, fontSizes, mockPadding, pageSizeRule, previewScale } from "../../../web/src/label/fit.js";
import { saleTimeText } from "../../../web/src/label/sale-time.js";

test("dimensions: the table's sizes, and custom sides defaulted and clamped to 0.5 … 8", () => {
  assert.deepEqual(dimensionsOf("2x1", {}), [2, 1]);
  assert.deepEqual(dimensionsOf("2.25x1.25", { width: 7, height: 7 }), [2.25, 1.25], "only custom reads the record");
  assert.deepEqual(dimensionsOf("4x6", null), [4, 6]);
  const cases = [
    [0, 2.5, 1.5], ["abc", 2.5, 1.5], ["", 2.5, 1.5], [null, 2.5, 1.5], [undefined, 2.5, 1.5], [Number.NaN, 2.5, 1.5],
    [100, 8, 8], [0.1, 0.5, 0.5], [-3, 0.5, 0.5], ["3.25", 3.25, 3.25], [8, 8, 8], [0.5, 0.5, 0.5], [true, 1, 1],
  ];
  for (const [value, width, height] of cases) {
    assert.deepEqual(dimensionsOf("custom", { width: value, height: 1 }), [width, 1], `width ${value}`);
    assert.deepEqual(dimensionsOf("custom", { width: 2, height: value }), [2, height], `height ${value}`);
  }
});

test("preview scale, padding and font sizes", () => {
  // Capped at 150 px per inch; narrow areas count as at least 280 px; tall labels fit 260 px.
  assert.equal(previewScale(2, 1, 700), 150);
  assert.equal(previewScale(2, 1, 100), 140);
  assert.equal(previewScale(4, 2, 436), 100);
  assert.equal(previewScale(4, 6, 1000), 260 / 6);
  assert.equal(mockPadding(150), 13.5);
  assert.equal(mockPadding(20), 3);

  assert.deepEqual(fontSizes(150, 2, 1, 1), { company: 150 * 0.12, buyer: 150 * 0.21, item: 150 * 0.115, saleTime: 150 * 0.085 });
  // Buyer factor 0.21 up to a shorter side of 1.25 in, 0.28 above it.
  assert.equal(fontSizes(100, 2.25, 1.25, 1).buyer, 100 * 0.21);
  assert.equal(fontSizes(100, 2, 1.26, 1).buyer, 100 * 0.28);
  // Clamped at both ends; a zero or non-numeric fontScale counts as 1.
  assert.deepEqual(fontSizes(150, 2, 2, 3), { company: 20, buyer: 38, item: 22, saleTime: 14 });
  assert.deepEqual(fontSizes(20, 2, 2, 1), { company: 7, buyer: 10, item: 7, saleTime: 7 });
  for (const scale of [0, "x", undefined, null]) {
    assert.deepEqual(fontSizes(150, 2, 1, scale), fontSizes(150, 2, 1, 1), String(scale));
  }
  assert.equal(fontSizes(100, 2, 2, "0.5").buyer, 50 * 0.28);
});

test("a line shrinks by 4 % steps to fit the width less 4, never below 7 and at most 80 times", () => {
  const widthOf = (chars) => (size) => chars * size * 0.5;
  assert.equal(fitLineSize(20, widthOf(10), 200), 20, "fits already");
  // 10 chars at 20 px = 100 px wide against a limit of 80 - 4.
  let expected = 20;
  while (expected * 5 > 76) expected = Math.max(7, expected * 0.96);
  assert.equal(fitLineSize(20, widthOf(10), 80), expected);
  assert.equal(fitLineSize(38, widthOf(500), 50), 7, "stops at 7");
  assert.equal(fitLineSize(6, widthOf(500), 50), 6, "already at or below 7: left as is");
  let calls = 0;
  const huge = fitLineSize(1e9, (size) => (calls++, size), 10);
  assert.equal(calls, 80);
  let shrunk = 1e9;
  for (let i = 0; i < 80; i++) shrunk = Math.max(7, 0.96 * shrunk);
  assert.equal(huge, shrunk);
});

test("the block shrinks every line above 7 by 3 % until it fits the height less 4, tightening the gap", () => {
  const applied = [];
  const heightOf = (sizes, tight) => {
    applied.push({ sizes, tight });
    return sizes.reduce((a, b) => a + b, 0) + (tight ? 2 : 3) * (sizes.length - 1);
  };
  assert.deepEqual(fitBlockSizes([20, 30], heightOf, 100), { sizes: [20, 30], shrunk: false });
  assert.equal(applied.length, 1);

  applied.length = 0;
  const { sizes, shrunk } = fitBlockSizes([8, 30, 7], heightOf, 40);
  assert.equal(shrunk, true);
  assert.equal(sizes[2], 7, "a line at 7 does not shrink");
  assert.ok(sizes.reduce((a, b) => a + b) + 4 <= 36);
  assert.equal(sizes[0], 7);
  assert.deepEqual(applied.at(-1), { sizes, tight: true }, "the final sizes are applied");

  // Nothing left to shrink: stops at once, whatever the height says.
  applied.length = 0;
  assert.deepEqual(fitBlockSizes([7, 7], () => 1000, 10), { sizes: [7, 7], shrunk: false });
  let rounds = 0;
  fitBlockSizes([1e6], () => (rounds++, 1e9), 10);
  assert.equal(rounds, 61, "60 rounds, then the final sizes once");
});

test("the page size rule uses the page's number-to-text form", () => {
  assert.equal(pageSizeRule(2, 1), "@page{size:2in 1in;margin:0}");
  assert.equal(pageSizeRule(2.25, 1.25), "@page{size:2.25in 1.25in;margin:0}");
  assert.equal(pageSizeRule(0.1 + 0.2, 8), "@page{size:0.30000000000000004in 8in;margin:0}");
});

test("sale time: first usable field, epoch milliseconds or a date text, else Time unavailable", () => {
  const at = Date.UTC(2026, 10, 2, 5, 46, 14, 172);
  const text = (sale) => saleTimeText(sale, { locale: "en-US", timeZone: "UTC" });
  const cases = [
    [null, "Time unavailable"],
    [undefined, "Time unavailable"],
    [{}, "Time unavailable"],
    [{ createdAt: at }, "11/2/26, 5:46 AM"],
    [{ soldAt: at, createdAt: 0 }, "11/2/26, 5:46 AM"],
    [{ soldAt: Date.UTC(2025, 0, 9, 17, 5), saleAt: at, createdAt: at }, "1/9/25, 5:05 PM"],
    [{ soldAt: 0, saleAt: false, orderCreatedAt: "", createdAt: at }, "11/2/26, 5:46 AM"],
    [{ soldAt: null, orderCreatedAt: "2026-03-04T10:20:00Z" }, "3/4/26, 10:20 AM"],
    [{ createdAt: "not a date" }, "Time unavailable"],
    [{ createdAt: String(at) }, "Time unavailable"],
    [{ createdAt: 9e15 }, "Time unavailable"],
    [{ soldAt: "garbage", createdAt: at }, "Time unavailable"],
    [{ createdAt: true }, "Time unavailable"],
    [{ createdAt: { at } }, "Time unavailable"],
    [{ buyer: "Ann" }, "Time unavailable"],
  ];
  for (const [sale, expected] of cases) assert.equal(text(sale), expected, JSON.stringify(sale));
  // Without a pinned locale it uses the default one, in the same numeric form.
  assert.equal(saleTimeText({ createdAt: at }), new Date(at).toLocaleString(undefined, {
    month: "numeric", day: "numeric", year: "2-digit", hour: "numeric", minute: "2-digit",
  }));
});
