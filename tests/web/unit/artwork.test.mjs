import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import test from "node:test";
import { fileURLToPath } from "node:url";
import { inflateSync } from "node:zlib";

const ROOT = fileURLToPath(new URL("../../../", import.meta.url));
const ICON = "vad.orovadozarezavid.ovivero.png";
const SIZES = [16, 24, 32, 48, 64, 128, 256];

// Width, height, bit depth and colour type from the IHDR chunk, after checking the signature.
function pngInfo(bytes, what) {
  assert.ok(bytes.subarray(0, 8).equals(Buffer.from([137, 80, 78, 71, 13, 10, 26, 10])), `${what}: not a PNG`);
  assert.equal(bytes.toString("latin1", 12, 16), "IHDR", what);
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}
const rgba = (size) => ({ width: size, height: size, depth: 8, colour: 6 });
const read = (path) => readFileSync(join(ROOT, path));

test("the header wordmark and the PNG icons have their sizes, in RGBA", () => {
  assert.deepEqual(pngInfo(read("web/tovik-label-header.png"), "header"), { ...rgba(2172), height: 724 });
  const files = [
    ...SIZES.map((s) => [`icons/hicolor/${s}x${s}/apps/${ICON}`, s]),
    ["icons/32x32.png", 32],
    ["icons/128x128.png", 128],
    ["icons/128x128@2x.png", 256],
  ];
  for (const [path, size] of files) assert.deepEqual(pngInfo(read(path), path), rgba(size), path);
});

test("icon.ico holds the seven sizes as 32-bit PNGs", () => {
  const ico = read("icons/icon.ico");
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, SIZES.length]);
  const seen = [];
  for (let i = 0; i < SIZES.length; i++) {
    const at = 6 + 16 * i;
    const [w, h, bits, length, offset] = [ico[at], ico[at + 1], ico.readUInt16LE(at + 6), ico.readUInt32LE(at + 8), ico.readUInt32LE(at + 12)];
    assert.ok(offset + length <= ico.length, `entry ${i} runs past the file`);
    const info = pngInfo(ico.subarray(offset, offset + length), `entry ${i}`);
    assert.deepEqual([w || 256, h || 256, bits], [info.width, info.height, 32]);
    seen.push(info.width);
  }
  assert.deepEqual(seen, SIZES);
});

test("icon.icns is a well-formed list of PNG images", () => {
  const icns = read("icons/icon.icns");
  assert.equal(icns.toString("latin1", 0, 4), "icns");
  assert.equal(icns.readUInt32BE(4), icns.length);
  const sizes = {};
  for (let at = 8; at < icns.length; ) {
    const [kind, length] = [icns.toString("latin1", at, at + 4), icns.readUInt32BE(at + 4)];
    assert.ok(length > 8 && at + length <= icns.length, `${kind} runs past the file`);
    sizes[kind] = pngInfo(icns.subarray(at + 8, at + length), kind).width;
    at += length;
  }
  assert.deepEqual(sizes, { icp4: 16, icp5: 32, icp6: 64, ic07: 128, ic08: 256, ic11: 32, ic12: 64, ic13: 256 });
});

// RGBA pixels of an 8-bit, non-interlaced RGBA PNG (what make-artwork writes).
function rgbaPixels(bytes) {
  const { width, height, depth, colour } = pngInfo(bytes, "png");
  assert.deepEqual([depth, colour, bytes[28]], [8, 6, 0], "8-bit RGBA, not interlaced");
  const idat = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    if (bytes.toString("latin1", at + 4, at + 8) === "IDAT") idat.push(bytes.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
      const predictor = [0, a, b, (a + b) >> 1, pa <= pb && pa <= pc ? a : pb <= pc ? b : c][filter];
      out[y * stride + x] = (line[x] + predictor) & 0xff;
    }
  }
  return { width, height, pixels: out };
}

function luminance([r, g, b]) {
  const lin = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

test("the header wordmark reads on the header's dark background", () => {
  const background = [0x0b, 0x1f, 0x3b];
  const { pixels } = rgbaPixels(read("web/tovik-label-header.png"));
  let drawn = 0;
  let legible = 0;
  for (let i = 0; i < pixels.length; i += 4) {
    const alpha = pixels[i + 3] / 255;
    if (alpha < 0.5) continue;
    drawn++;
    const shown = [0, 1, 2].map((k) => pixels[i + k] * alpha + background[k] * (1 - alpha));
    const [hi, lo] = [luminance(shown), luminance(background)].sort((x, y) => y - x);
    if ((hi + 0.05) / (lo + 0.05) >= 3) legible++;
  }
  assert.ok(drawn > 50_000, `only ${drawn} drawn pixels`);
  assert.ok(legible / drawn >= 0.95, `${((100 * legible) / drawn).toFixed(1)} % of the drawn pixels stand out`);
});
