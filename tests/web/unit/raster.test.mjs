import assert from "node:assert/strict";
import test from "node:test";

import { fileNameOfPath, suggestedPdfName } from "../../../web/src/raster/export-name.js";
import {
  COMPACT_ALLOWANCE, FIRST_LINE_EXTRA, FOOTER_BAND, FOOTER_BASELINE, FOOTER_FONT_PX, GAP, PAD,
  canvasSize, fitLine, layoutBoxes, planLabel, previewScale, slotSizes,
} from "../../../web/src/raster/label-geometry.js";
import { createLogoCache, logoTooLarge, visibleBounds } from "../../../web/src/raster/logo-bounds.js";
import { buildLabelPdf, jpegBytesFromDataUrl, numberText } from "../../../web/src/raster/pdf-writer.js";

const ascii = (bytes) => String.fromCharCode(...bytes);
const close = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual} != ${expected}`);

// A stand-in JPEG of L bytes: SOI, filler that holds no PDF keyword, EOI.
function fakeJpeg(length) {
  const bytes = new Uint8Array(length).fill(0x41);
  bytes.set([0xff, 0xd8], 0);
  bytes.set([0xff, 0xd9], length - 2);
  return bytes;
}

// What the native reader does with the page's file: header, first image entry, digits, stream marker.
function readLikeNative(pdf) {
  const text = ascii(pdf);
  assert.equal(text.slice(0, 9), "%PDF-1.4\n");
  const entry = text.indexOf("/Filter /DCTDecode /Length ");
  const digits = /^\d{1,8}/.exec(text.slice(entry + 27))[0];
  const start = text.indexOf("stream\n", entry + 27 + digits.length) + 7;
  return pdf.slice(start, start + Number(digits));
}

test("the 2 x 1 label PDF is exact: objects, offsets, cross-reference table and no final line feed", () => {
  const L = 10000;
  const jpeg = fakeJpeg(L);
  const pdf = buildLabelPdf(jpeg, { W: 600, H: 300, w: 2, h: 1 });
  assert.ok(Array.isArray(pdf), "an ordinary array, as the command call sends it");
  assert.ok(pdf.every((b) => Number.isInteger(b) && b >= 0 && b <= 255));
  const head =
    "%PDF-1.4\n" +
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n" +
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n" +
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 144 72] /Resources << /XObject << /Im0 5 0 R >> >> /Contents 4 0 R >>\nendobj\n" +
    "4 0 obj\n<< /Length 30 >>\nstream\nq 144 0 0 72 0 0 cm /Im0 Do Q\nendstream\nendobj\n" +
    "5 0 obj\n<< /Type /XObject /Subtype /Image /Width 600 /Height 300 /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length 10000 >>\nstream\n";
  assert.equal(head.length, 474);
  const X = 474 + L + 18;
  const tail =
    "\nendstream\nendobj\n" +
    "xref\n0 6\n0000000000 65535 f \n" +
    "0000000009 00000 n \n0000000058 00000 n \n0000000115 00000 n \n0000000244 00000 n \n0000000323 00000 n \n" +
    `trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${X}\n%%EOF`;
  assert.equal(ascii(pdf.slice(0, 474)), head);
  assert.deepEqual(pdf.slice(474, 474 + L), Array.from(jpeg));
  assert.equal(ascii(pdf.slice(474 + L)), tail);
  assert.equal(pdf.length, L + 676);
  assert.equal(ascii(pdf.slice(X, X + 5)), "xref\n");
  for (const [n, offset] of [[1, 9], [2, 58], [3, 115], [4, 244], [5, 323]]) {
    assert.equal(ascii(pdf.slice(offset, offset + 8)), `${n} 0 obj\n`);
  }
});

test("the file length follows X + 179 + digits(X) across the digit boundaries of L and X, and the JPEG reads back", () => {
  for (const L of [1, 9999, 10000, 99507, 99508, 100000]) {
    const jpeg = fakeJpeg(Math.max(L, 2)).slice(0, L);
    const pdf = buildLabelPdf(jpeg, { W: 600, H: 300, w: 2, h: 1 });
    const X = 469 + String(L).length + L + 18;
    assert.equal(pdf.length, X + 179 + String(X).length, `L=${L}`);
    assert.ok(ascii(pdf.slice(-30)).endsWith(`startxref\n${X}\n%%EOF`), `L=${L}`);
    assert.deepEqual(readLikeNative(pdf), Array.from(jpeg), `L=${L}`);
  }
});

test("page sizes are written in the shortest round-trip form", () => {
  assert.equal(numberText(0.6 * 72), "43.199999999999996");
  assert.equal(numberText(2.3 * 72), "165.6");
  assert.equal(numberText(144), "144");
  assert.equal(numberText(1e21), "1000000000000000000000");
  assert.equal(numberText(1.5e-7), "0.00000015");
  for (const [w, h, box, offsets] of [
    [0.6, 1, "[0 0 43.199999999999996 72]", [9, 58, 115, 259, 353]],
    [2.3, 1, "[0 0 165.6 72]", [9, 58, 115, 246, 327]],
    [4, 6, "[0 0 288 432]", [9, 58, 115, 245, 325]],
  ]) {
    const [W, H] = canvasSize(w, h);
    const pdf = ascii(buildLabelPdf(fakeJpeg(50), { W, H, w, h }));
    assert.ok(pdf.includes(`/MediaBox ${box}`), `${w}x${h}`);
    for (const [i, offset] of offsets.entries()) assert.equal(pdf.slice(offset, offset + 8), `${i + 1} 0 obj\n`);
  }
});

test("the JPEG prefix of the canvas data URL is checked before any PDF is built", () => {
  assert.deepEqual(Array.from(jpegBytesFromDataUrl("data:image/jpeg;base64,/9j/2Q==")), [0xff, 0xd8, 0xff, 0xd9]);
  for (const url of ["data:image/png;base64,iVBORw0KGgo=", "data:,", "", "data:image/jpeg,xyz"]) {
    assert.throws(() => jpegBytesFromDataUrl(url), /not a JPEG/, url);
  }
});

test("suggested names and the file name of a saved path", () => {
  assert.equal(suggestedPdfName(2, 1, null), "quorvane-label-2x1in-test.pdf");
  assert.equal(suggestedPdfName(2.25, 1.25, null), "quorvane-label-225x125in-test.pdf");
  assert.equal(suggestedPdfName(0.6, 1, null), "quorvane-label-06x1in-test.pdf");
  assert.equal(
    suggestedPdfName(2, 1, { id: "REPRINT-1793994941505-m9b1rr/../x y" + "9".repeat(40) }),
    `quorvane-label-2x1in-${("REPRINT-1793994941505-m9b1rrxy" + "9".repeat(40)).slice(0, 40)}.pdf`,
  );
  assert.equal(fileNameOfPath("C:\\x\\y\\quorvane-label-2x1in-test-1.pdf"), "quorvane-label-2x1in-test-1.pdf");
  assert.equal(fileNameOfPath("/root/Downloads/quorvane-label-2x1in-test-1.pdf"), "quorvane-label-2x1in-test-1.pdf");
});

test("layout constants come out of their rules", () => {
  assert.deepEqual(
    [PAD, GAP, FOOTER_BAND, COMPACT_ALLOWANCE, FIRST_LINE_EXTRA, FOOTER_FONT_PX, FOOTER_BASELINE],
    [27, 11, 39, 23, 8, 25, 20],
  );
  assert.deepEqual(canvasSize(2, 1), [600, 300]);
  assert.deepEqual(canvasSize(2.25, 1.25), [675, 375]);
  assert.deepEqual(canvasSize(0.6, 1), [180, 300]);
  assert.deepEqual(canvasSize(2.3, 1), [690, 300]);
  assert.equal(previewScale(600, 2, 1), 150);
  assert.equal(previewScale(200, 4, 6), 260 / 6);
});

const wide = () => 1; // every text fits
const allLines = { showCompany: true, showItem: true, company: "ACME", layout: "split", fontScale: 1 };

test("boxes, slots and line tops of the three layouts", () => {
  const cases = [
    // layout, logo, text box, logo box, slots, tops
    ["split", false, [27, 27, 546, 207], null, [37, 68, 37, 24], [27, 83.84, 173.6, 222.44]],
    ["split", true, [27, 27, 355, 207], [393, 27, 180, 207], [37, 68, 37, 24], [27, 83.84, 173.6, 222.44]],
    ["stacked", true, [27, 128, 546, 106], [27, 27, 546, 90], [19, 35, 19, 12], [128, 161.08, 207.28, 232.36]],
    ["compact", true, [27, 27, 546, 112], [27, 162, 546, 72], [20, 37, 20, 13], [27, 61.4, 110.24, 136.64]],
    ["anything else", true, [27, 27, 546, 112], [27, 162, 546, 72], [20, 37, 20, 13], [27, 61.4, 110.24, 136.64]],
  ];
  for (const [layout, hasLogo, text, logo, slots, tops] of cases) {
    const plan = planLabel({ w: 2, h: 1, settings: { ...allLines, layout }, job: null, timeText: "t", hasLogo, measure: wide });
    const box = (b) => (b ? [b.x, b.y, b.w, b.h] : null);
    assert.deepEqual(box(plan.textBox), text, layout);
    assert.deepEqual(box(plan.logoBox), logo, layout);
    assert.deepEqual(plan.lines.map((l) => l.slot), slots, layout);
    plan.lines.forEach((l, i) => close(l.slotTop, tops[i], `${layout} line ${i}`));
    assert.equal(plan.lines[0].align, layout === "split" ? "left" : "center");
    assert.equal(plan.lines[0].x, layout === "split" ? 27 : plan.textBox.x + plan.textBox.w / 2);
  }
});

test("two lines, placeholders, font scale, footer and the centred block of a large label", () => {
  const two = planLabel({ w: 2, h: 1, settings: { showCompany: false, showItem: false, fontScale: 0 }, job: { buyer: "" }, timeText: "Time unavailable", hasLogo: false, measure: wide, webAddress: "tovik.example" });
  assert.deepEqual(two.lines.map((l) => [l.name, l.text, l.slot]), [["buyer", "Waiting for sale", 78], ["time", "Time unavailable", 27]]);
  close(two.lines[0].slotTop, 57.2, "buyer top");
  close(two.lines[1].slotTop, 168.16, "time top");
  assert.deepEqual(two.footer, { text: "tovik.example", font: "700 25px Arial,sans-serif", x: 300, y: 280 });
  const none = planLabel({ w: 2, h: 1, settings: { ...allLines, company: "", fontScale: "x" }, job: null, timeText: "", hasLogo: false, measure: wide });
  assert.deepEqual(none.lines.map((l) => l.text), ["YOUR COMPANY", "Waiting for sale", "Simulate a sale to begin", ""]);
  assert.equal(none.lines[1].font, "900 68px sans-serif");
  const big = planLabel({ w: 4, h: 6, settings: allLines, job: null, timeText: "t", hasLogo: false, measure: wide });
  assert.deepEqual([big.W, big.H, big.textBox.h], [1200, 1800, 1707]);
  assert.deepEqual(big.lines.map((l) => l.slot), [42, 78, 42, 27]);
  [751.76, 815.2, 918.16, 973.6].forEach((t, i) => close(big.lines[i].slotTop, t, `4x6 line ${i}`));
  const doubled = planLabel({ w: 4, h: 6, settings: { ...allLines, fontScale: 2 }, job: null, timeText: "t", hasLogo: false, measure: wide });
  assert.deepEqual(doubled.lines.map((l) => l.slot), [84, 156, 84, 54]);
  assert.deepEqual(slotSizes([1, 1], 207), [9, 9], "never below the smallest size");
});

// Width = code points × size × 0.6, a stand-in for the canvas.
const measure = (font, text) => Array.from(text).length * Number(/ (\d+)px/.exec(font)[1]) * 0.6;

test("a line too wide shrinks 1 px at a time to 9 px, then loses whole code points behind an ellipsis", () => {
  assert.deepEqual(fitLine("abcdef", 900, 68, 1000, measure), { text: "abcdef", size: 68 });
  // 10 points at s px are 6s wide: fits 100 px at 16 px.
  assert.deepEqual(fitLine("abcdefghij", 900, 68, 100, measure), { text: "abcdefghij", size: 16 });
  // At 9 px a code point is 5.4 px: 50 px holds 9 of them, the ellipsis included.
  assert.deepEqual(fitLine("x".repeat(40), 900, 68, 50, measure), { text: "x".repeat(8) + "…", size: 9 });
  // Emoji are one code point each; no half surrogate pair is ever drawn.
  const fitted = fitLine("😀".repeat(40), 900, 68, 50, measure);
  assert.equal(fitted.text, "😀".repeat(8) + "…");
  assert.ok(!/[\ud800-\udbff](?![\udc00-\udfff])/.test(fitted.text));
  assert.deepEqual(fitLine("abc", 400, 9, 1, measure), { text: "…", size: 9 });

  // The lines around a shrunk buyer keep their slots.
  const settings = { ...allLines };
  const short = planLabel({ w: 2, h: 1, settings, job: { buyer: "Al", item: "Mug" }, timeText: "t", hasLogo: false, measure });
  const long = planLabel({ w: 2, h: 1, settings, job: { buyer: "B".repeat(200), item: "Mug" }, timeText: "t", hasLogo: false, measure });
  assert.deepEqual(long.lines.map((l) => l.slotTop), short.lines.map((l) => l.slotTop));
  assert.equal(long.lines[1].size, 9);
  assert.ok(long.lines[1].text.endsWith("…"));
  close(long.lines[1].y, long.lines[1].slotTop + (68 - 9) / 2, "centred in its slot");
  assert.ok(measure(long.lines[1].font, long.lines[1].text) <= 546);
});

test("a logo without visible pixels keeps its box empty and the text box narrow", () => {
  const plan = planLabel({ w: 2, h: 1, settings: allLines, job: null, timeText: "t", hasLogo: true, logoBounds: null, measure: wide });
  assert.equal(plan.logo, null);
  assert.equal(plan.textBox.w, 355);
  const shown = planLabel({ w: 2, h: 1, settings: allLines, job: null, timeText: "t", hasLogo: true, logoBounds: [10, 0, 100, 50], measure: wide });
  // 100 x 50 into 180 x 207: scale 1.8, 180 x 90, centred vertically.
  assert.deepEqual(shown.logo, { sx: 10, sy: 0, sw: 100, sh: 50, dx: 393, dy: 27 + (207 - 90) / 2, dw: 180, dh: 90 });
  assert.deepEqual(layoutBoxes(600, 300, "split", false).logo, null);
});

test("visible bounds: alpha above 30 and a channel below 225", () => {
  const image = (w, h, paint) => {
    const rgba = new Uint8ClampedArray(w * h * 4).fill(255);
    for (const [x, y, px] of paint) rgba.set(px, (y * w + x) * 4);
    return rgba;
  };
  assert.equal(visibleBounds(image(4, 4, []), 4, 4), null, "all white");
  assert.equal(visibleBounds(image(4, 4, [[1, 1, [0, 0, 0, 30]]]), 4, 4), null, "alpha 30 is background");
  assert.deepEqual(visibleBounds(image(4, 4, [[1, 1, [0, 0, 0, 31]]]), 4, 4), [1, 1, 1, 1]);
  assert.equal(visibleBounds(image(4, 4, [[2, 2, [225, 225, 225, 255]]]), 4, 4), null, "225 is near-white");
  assert.deepEqual(visibleBounds(image(5, 4, [[3, 0, [224, 255, 255, 255]], [1, 3, [0, 0, 0, 255]]]), 5, 4), [1, 0, 3, 4]);
});

test("the logo cache decodes each logo once and keeps a failure until the logo changes", async () => {
  const decoded = [];
  const prepare = createLogoCache(async (url) => {
    decoded.push(url);
    if (url === "bad") throw new Error("no image");
    return { image: url, bounds: [0, 0, 1, 1] };
  });
  const a = prepare("a");
  assert.equal(prepare("a"), a);
  assert.deepEqual(await a, { image: "a", bounds: [0, 0, 1, 1] });
  assert.equal(await prepare("bad"), null);
  assert.equal(await prepare("bad"), null);
  assert.equal(await prepare(""), null);
  await prepare("a");
  assert.deepEqual(decoded, ["a", "bad", "a"]);
});

test("a logo past 16 megapixels counts as one that failed to decode", () => {
  for (const [w, h, tooLarge] of [[4000, 4000, false], [4000, 4001, true], [16_000_000, 1, false], [16_000_001, 1, true], [1, 1, false]]) {
    assert.equal(logoTooLarge(w, h), tooLarge, `${w} x ${h}`);
  }
});
